// Exercises the Win32 side of the platform layer where it differs from POSIX:
// wide paths, the one-time guard's failure paths, private folders, loading a
// library by full path. Prints one line per failed check; exit status 0 when
// all pass.
//   platform-check.exe SCRATCH_FOLDER DF_DLL
#include "platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
    namespace fs = std::filesystem;
    namespace platform = brevonix::platform;

    // Count of failed checks across all three groups; main turns it into the summary line and the
    // exit status.
    int failures = 0;

    // Records a failure without stopping, so one run reports every failing check rather than only
    // the first.
    void check (bool ok, const char* what)
    {
        if (! ok)
        {
            std::printf ("FAIL: %s\n", what);
            ++failures;
        }
    }

    // Counts every call to throwingThenTrue, whether it throws or returns; checkOnceGuard reads it
    // to tell how often the guard ran the initialiser.
    std::atomic<int> calls { 0 };

    bool throwingThenTrue()
    {
        // fetch_add returns the value before the increment, so only the very first call sees 0 and
        // throws; every later call returns true.
        if (calls.fetch_add (1) == 0)
            throw std::runtime_error ("first initialisation fails");
        return true;
    }

    void checkOnceGuard()
    {
        platform::OnceGuard guard;
        bool threw = false;
        try { guard.run (throwingThenTrue); } catch (const std::runtime_error&) { threw = true; }
        check (threw, "a throwing initialiser's exception reaches its caller");

        // The next caller must not block forever on the abandoned guard.
        std::atomic<bool> finished { false };
        bool second = false;
        // The second call runs on its own thread so that a guard left locked by the throw shows up
        // as a timeout instead of hanging the whole program.
        std::thread later ([&] { second = guard.run (throwingThenTrue); finished = true; });
        // Polls up to 500 times at 10 ms, about five seconds in all.
        for (int i = 0; i < 500 && ! finished; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        check (finished, "a caller after a throwing initialiser does not block");
        if (! finished)
        {
            std::fflush (stdout);
            // _Exit ends the process at once without running destructors; returning instead would
            // destroy a joinable thread that never finishes, which calls std::terminate.
            std::_Exit (1);   // the thread is stuck for good
        }
        later.join();
        check (second, "the next caller runs the initialiser again and gets its result");
        // The count is 1 after the throwing run and 2 after the retry; a third run by the
        // completed guard would make it 3.
        check (guard.run (throwingThenTrue) && calls == 2, "a completed guard does not run the initialiser again");
    }

    void checkFolders (const fs::path& scratch)
    {
        // Japanese characters: every path crosses the API as UTF-8 and must reach Windows intact.
        const auto folder = scratch / fs::u8path (u8"\u30e2\u30c7\u30eb\u7528");
        std::error_code ec;
        // Clears what an earlier run left; passing the error code keeps a missing folder from
        // throwing.
        fs::remove_all (folder, ec);
        check (! platform::isPrivateFolder (folder.u8string()), "a missing folder is not private");
        platform::createPrivateFolder (folder.u8string());
        check (fs::is_directory (folder), "createPrivateFolder creates the folder under a Japanese name");
        check (platform::isPrivateFolder (folder.u8string()), "a folder made by createPrivateFolder is private");
        // Calling it on an existing folder must not fail or loosen its privacy.
        platform::createPrivateFolder (folder.u8string());
        check (platform::isPrivateFolder (folder.u8string()), "creating it again leaves it private");

        const auto file = folder / fs::u8path (u8"\u97f3\u58f0.bin");
        const char bytes[] = "model";
        // sizeof counts the terminating zero, so 6 bytes are written.
        check (platform::writeNewFileToDisk (file.u8string(), bytes, sizeof (bytes)), "a new file is written under a Japanese path");
        check (fs::file_size (file, ec) == sizeof (bytes), "the file holds the bytes");
        // Writing the same path a second time must fail and leave the 6 bytes in place.
        check (! platform::writeNewFileToDisk (file.u8string(), bytes, sizeof (bytes)), "an existing file is never overwritten");
        check (! platform::isPrivateFolder (file.u8string()), "a file is not a private folder");
        fs::remove_all (folder, ec);
    }

    void checkModules (const std::string& dfLibrary)
    {
        const auto own = platform::ownModulePath();
        // The length test keeps substr from starting past the end of a path shorter than 4
        // characters.
        check (own.size() > 4 && own.substr (own.size() - 4) == ".exe", "ownModulePath names this program");
        check (platform::siblingPath (own, "x.dll") == platform::folderOf (own) + "\\x.dll", "siblingPath works on Windows separators");
        // A sibling name that is not expected to exist, so loading it must fail.
        check (platform::loadLibrary (platform::siblingPath (own, "missing.dll")) == nullptr, "a missing library gives null");

        auto* library = platform::loadLibrary (dfLibrary);
        check (library != nullptr, "df.dll loads by its full path");
        check (platform::findSymbol (library, "df_create") != nullptr, "df_create is exported");
        check (platform::findSymbol (library, "no_such_entry") == nullptr, "a missing symbol gives null");
        platform::unloadLibrary (library);
        check (std::string (platform::dfLibraryFileName()) == "df.dll"
                   && std::string (platform::inferenceRuntimeFileName()) == "onnxruntime_bvx.dll",
               "the libraries beside the module have their Windows names");
    }
}

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::printf ("usage: platform-check SCRATCH_FOLDER DF_DLL\n");
        return 2;
    }
    checkOnceGuard();
    checkFolders (fs::u8path (argv[1]));
    checkModules (argv[2]);
    std::printf (failures == 0 ? "platform checks passed\n" : "%d platform check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
