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
        when it is missing or incomplete (a library that cannot reset a state
        in place counts as incomplete: the module would have to reload it). */
    const DfLibrary* moduleLibrary();

    /** Full path where the library is looked for. */
    std::string moduleLibraryPath();

    /** Full path of the model archive in the support folder beside this module. */
    std::string moduleModelArchive();

    /** Writes one line to the host's log (standard error: the journal or the
        host's own log) saying the audio passes undenoised and why; only the
        first call in a process writes, so waking the graph again adds nothing. */
    void reportNoDenoiser (const std::string& why) noexcept;
}
