/*
 * Finds the DeepFilterNet library and model in the support folder next to this module and binds
 * the library once for every instance. A bind only counts when the library's reset entry resolves
 * as well, which lets instances reset a state in place.
 */
#include "ladspa/ModuleLibrary.h"
#include "platform/Platform.h"

#include <atomic>
#include <cstdio>

namespace brevonix::ladspa
{
    namespace
    {
        DfLibrary library;
        platform::OnceGuard bindOnce;

        std::string supportPath (const std::string& fileName)
        {
            const auto module = platform::ownModulePath();
            // Without the module's own path there is no support path, and binding then fails.
            if (module.empty())
                return {};
            return platform::siblingPath (module, std::string (supportFolderName) + "/" + fileName);
        }

        bool bindLibrary()
        {
            try
            {
                // An exception while binding counts as no library.
                return library.bind (moduleLibraryPath()) && library.reset != nullptr;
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

    std::string moduleLibraryPath()
    {
        return supportPath (platform::dfLibraryFileName());
    }

    std::string moduleModelArchive()
    {
        return supportPath (modelArchiveName);
    }

    void reportNoDenoiser (const std::string& why) noexcept
    {
        // Shared by every instance, so only the first instance without a denoiser prints.
        static std::atomic<bool> reported { false };
        if (reported.exchange (true))
            return;
        std::fprintf (stderr, "brevonix_ladspa: no denoiser (%s): the audio passes through undenoised\n", why.c_str());
        std::fflush (stderr);
    }
}
