#pragma once

#include "host/DfLibrary.h"

#include <string>

namespace brevonix::ladspa
{
    /** Name of the folder beside the module that holds the DeepFilterNet
        library, the inference runtime it loads and the model archive. */
    inline constexpr const char* supportFolderName = "brevonix_ladspa";
    inline constexpr const char* modelArchiveName = "brevonix_dfnet3.tar.gz";

    /** The DeepFilterNet library in the support folder beside this module,
        bound once per process (later calls return the first result). Null
        when it is missing or incomplete. */
    const DfLibrary* moduleLibrary();

    /** Full path of the model archive in the support folder beside this module. */
    std::string moduleModelArchive();
}
