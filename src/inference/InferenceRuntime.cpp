/*
 * Loads the inference runtime library once per process and installs its API table into the wrapper
 * classes. The path comes from whichever caller of loadInferenceRuntimeFrom first publishes one
 * into requestedPath; loadGuard then runs loadRequestedRuntime, which reads that path back.
 * runtimeLoaded turns true only after the table is installed, and inferenceRuntimeLoaded reads it.
 * processEnvironment builds one shared environment on demand after a successful load, and
 * toRuntimePath turns UTF-8 paths into the runtime's native path form.
 */
#include "InferenceRuntime.h"

#include "platform/Platform.h"

#include <atomic>
#include <mutex>

namespace brevonix::inference
{
    namespace
    {
        platform::OnceGuard loadGuard;
        std::atomic<bool> runtimeLoaded { false };

        // The path the first loader asked for. OnceGuard takes a plain
        // function, so the path travels through this slot; the first writer
        // wins and the string is kept for the life of the process.
        std::atomic<const std::string*> requestedPath { nullptr };

        using GetApiBaseFunction = const OrtApiBase* (ORT_API_CALL*) ();

        // Each step stops with false at the first missing piece (path, library, entry symbol, API
        // base or table), so runtimeLoaded is left false on any failure.
        bool loadRequestedRuntime()
        {
            // The acquire load pairs with the acq_rel exchange that published the string, so its
            // characters are visible here. An empty path, as runtimePathBesideThisModule gives
            // when the module path is unknown, fails before any load is tried.
            const auto* path = requestedPath.load (std::memory_order_acquire);
            if (path == nullptr || path->empty())
                return false;

            // Never unloaded: sessions and the environment may outlive any owner.
            void* library = platform::loadLibrary (*path);
            if (library == nullptr)
                return false;

            const auto getApiBase = reinterpret_cast<GetApiBaseFunction> (platform::findSymbol (library, "OrtGetApiBase"));
            if (getApiBase == nullptr)
                return false;

            const OrtApiBase* base = getApiBase();
            if (base == nullptr)
                return false;

            // Asks for the table of the API version this code was built against; null means the
            // library does not offer that version.
            const OrtApi* api = base->GetApi (ORT_API_VERSION);
            if (api == nullptr)
                return false;

            // The table is installed before the flag is set, so a thread that sees true through
            // the acquire load can already use the wrappers.
            Ort::InitApi (api);
            runtimeLoaded.store (true, std::memory_order_release);
            return true;
        }
    }

    bool loadInferenceRuntimeFrom (const std::string& runtimePath)
    {
        // The first path published wins. The plain load skips the allocation once a path is set.
        // When two callers race, the loser deletes its copy, so its path is ignored.
        if (requestedPath.load (std::memory_order_acquire) == nullptr)
        {
            const auto* candidate = new std::string (runtimePath);
            const std::string* expected = nullptr;
            if (! requestedPath.compare_exchange_strong (expected, candidate, std::memory_order_acq_rel))
                delete candidate;
        }
        return loadGuard.run (&loadRequestedRuntime);
    }

    bool loadInferenceRuntime()
    {
        // With an unknown module path this passes an empty string, and a load that starts with it
        // fails.
        return loadInferenceRuntimeFrom (runtimePathBesideThisModule());
    }

    bool inferenceRuntimeLoaded() noexcept
    {
        return runtimeLoaded.load (std::memory_order_acquire);
    }

    std::string runtimePathBesideThisModule()
    {
        const auto modulePath = platform::ownModulePath();
        if (modulePath.empty())
            return {};
        return platform::siblingPath (modulePath, platform::inferenceRuntimeFileName());
    }

    Ort::Env createInferenceEnvironment()
    {
        return Ort::Env (ORT_LOGGING_LEVEL_WARNING, "brevonix_vocal");
    }

    const Ort::Env* processEnvironment() noexcept
    {
        static std::mutex creation;
        // Deliberately never released: shared sessions may be let go during
        // process exit, after the runtime library has gone.
        static Ort::Env* environment = nullptr;

        try
        {
            const std::lock_guard<std::mutex> lock (creation);
            // On a failed load the environment stays null, so every later call repeats the attempt
            // under the lock.
            if (environment == nullptr && loadInferenceRuntime())
                environment = new Ort::Env (createInferenceEnvironment());
            return environment;
        }
        catch (...)
        {
            // Catches exceptions from the mutex, the allocation or the environment's constructor
            // and reports them as null, which keeps the function noexcept.
            return nullptr;
        }
    }

    std::basic_string<ORTCHAR_T> toRuntimePath (const std::string& utf8Path)
    {
       #if defined (_WIN32)
        // UTF-8 to UTF-16 by hand: this module may not include system headers.
        std::wstring wide;
        wide.reserve (utf8Path.size());
        for (std::size_t i = 0; i < utf8Path.size();)
        {
            const auto lead = static_cast<unsigned char> (utf8Path[i]);
            // Length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
            // 3 and 11110xxx gives 4. Continuation bytes (10xxxxxx) and anything else give 0.
            const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
            // A bad lead byte, or a sequence cut off by the end of the string, becomes one U+FFFD.
            // Only one byte is skipped, so decoding resumes at the next byte.
            if (length == 0 || i + static_cast<std::size_t> (length) > utf8Path.size())
            {
                wide.push_back (static_cast<wchar_t> (0xfffd));
                ++i;
                continue;
            }
            char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1fu) : length == 3 ? (lead & 0x0fu) : (lead & 0x07u);
            for (int k = 1; k < length; ++k)
                code = (code << 6) | (static_cast<unsigned char> (utf8Path[i + static_cast<std::size_t> (k)]) & 0x3fu);
            i += static_cast<std::size_t> (length);
            // Code points above the BMP become a UTF-16 surrogate pair. For U+1F600, 0x1F600 -
            // 0x10000 = 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            if (code >= 0x10000)
            {
                code -= 0x10000;
                wide.push_back (static_cast<wchar_t> (0xd800 + (code >> 10)));
                wide.push_back (static_cast<wchar_t> (0xdc00 + (code & 0x3ff)));
            }
            else
            {
                wide.push_back (static_cast<wchar_t> (code));
            }
        }
        return wide;
       #else
        return utf8Path;
       #endif
    }
}
