#include "ladspa/ModuleLibrary.h"
#include "platform/Platform.h"

namespace brevonix::ladspa
{
    namespace
    {
        DfLibrary library;
        platform::OnceGuard bindOnce;

        std::string supportPath (const std::string& fileName)
        {
            const auto module = platform::ownModulePath();
            if (module.empty())
                return {};
            return platform::siblingPath (module, std::string (supportFolderName) + "/" + fileName);
        }

        bool bindLibrary()
        {
            try
            {
                return library.bind (supportPath (platform::dfLibraryFileName()));
            }
            catch (...)
            {
                return false;
            }
        }
    }

    const DfLibrary* moduleLibrary()
    {
        return bindOnce.run (&bindLibrary) ? &library : nullptr;
    }

    std::string moduleModelArchive()
    {
        return supportPath (modelArchiveName);
    }
}
