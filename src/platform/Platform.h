#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if ! defined (_WIN32)
 #include <mutex>
#endif

// The only place that talks to the operating system about modules, dynamic
// libraries and one-time initialisation. Everything else goes through here.
namespace brevonix::platform
{
    /** Full path (UTF-8) of the module (shared library or executable) that
        contains this code, found from an address inside it without changing
        its reference count. Empty when it cannot be determined. */
    std::string ownModulePath();

    /** The folder part of a path, without the trailing separator. */
    std::string folderOf (const std::string& path);

    /** path with its last component replaced by fileName. */
    std::string siblingPath (const std::string& path, const std::string& fileName);

    /** Loads a library by its full path. Null on failure. */
    void* loadLibrary (const std::string& fullPath);

    /** Resolves a symbol in a loaded library. Null when missing. */
    void* findSymbol (void* library, const char* name);

    /** Releases a library loaded by loadLibrary. */
    void unloadLibrary (void* library);

    /** File name of the DeepFilterNet library beside the plug-in. */
    const char* dfLibraryFileName();

    /** File name of the inference runtime library beside the plug-in. */
    const char* inferenceRuntimeFileName();

    /** The program's arguments after its name, in UTF-8: on Windows taken
        from the wide command line, since argv is in the ANSI code page and
        loses any character outside it (a Japanese file name on a Western
        system). */
    std::vector<std::string> commandLineArguments (int argc, char** argv);

    /** The current process's identifier (to name temporary files apart). */
    unsigned long processId();

    /** Seconds of CPU time this process has used so far, all threads
        together (user and system); 0 when unknown. */
    double processCpuSeconds();

    /** Seconds of CPU time the calling thread has used so far; 0 when unknown. */
    double threadCpuSeconds();

    /** Bytes of this process's memory resident now; 0 when unknown (benchmarks). */
    std::size_t residentBytes();

    /** The system's id of the calling thread (Linux: its tid), for tools that
        act on a thread from outside (benchmarks raising host threads). */
    long currentThreadId();

    /** A value that tells the calling thread from every other live thread,
        read without a system call (audio threads compare it). */
    std::uintptr_t currentThreadTag() noexcept;

    /** Creates a folder only the current user may enter (POSIX mode 0700);
        an existing one is left as it is. */
    void createPrivateFolder (const std::string& path);

    /** True when path is a real folder (not a link) owned by the current user
        that nobody else may write into. */
    bool isPrivateFolder (const std::string& path);

    /** Creates a new file at path (failing if anything exists there), writes
        the bytes and flushes them to the disk before returning, so a rename
        of the file afterwards can never expose an empty or partial file
        after a crash. On failure nothing is left at path. */
    bool writeNewFileToDisk (const std::string& path, const void* data, std::size_t size);

    /** Flushes a folder's entries (a rename into it) to the disk. */
    bool flushFolderToDisk (const std::string& path);

    /** How far a thread's scheduling priority could be raised. */
    enum class ThreadPriority
    {
        normal,     // left as it was (not permitted)
        raised,     // above ordinary threads, not real-time (Linux: a lower nice value)
        realtime    // real-time class (Linux: SCHED_FIFO; Windows: MMCSS "Pro Audio")
    };

    /** Raises the calling thread for work that audio threads wait on, but
        keeps it below a host's audio threads: Linux SCHED_FIFO at a low
        priority, else the same through RTKit over the system bus (for a
        user without real-time rights), else nice -10; Windows MMCSS "Pro
        Audio", else THREAD_PRIORITY_TIME_CRITICAL. Returns what was
        achieved. May block for up to a few seconds: never on an audio
        thread. */
    ThreadPriority raiseToInferencePriority();

    /** Raises the calling thread as a host raises its audio threads (above
        raiseToInferencePriority): used by benchmarks that stand in for a host. */
    ThreadPriority raiseToHostAudioPriority();


    /** Runs an initialisation exactly once per process (per guard) and keeps
        its result; concurrent callers wait for the first one to finish. */
    class OnceGuard
    {
    public:
        OnceGuard() = default;
        OnceGuard (const OnceGuard&) = delete;
        OnceGuard& operator= (const OnceGuard&) = delete;

        bool run (bool (*initialise)());

    private:
       #if defined (_WIN32)
        void* initOnce = nullptr;   // storage of an INIT_ONCE (one pointer)
       #else
        std::once_flag flag;
       #endif
        bool result = false;
    };

    /** A counting semaphore one thread waits on. signal() never blocks, takes
        no lock and allocates nothing, so the audio thread may use it to wake
        a worker. */
    class WakeSignal
    {
    public:
        WakeSignal();
        ~WakeSignal();
        WakeSignal (const WakeSignal&) = delete;
        WakeSignal& operator= (const WakeSignal&) = delete;

        /** False when the system could not make one (waiting would return at once). */
        bool isValid() const noexcept { return valid; }

        void signal() noexcept;
        /** Returns after a signal (each signal lets one wait through). */
        void wait() noexcept;

    private:
       #if defined (_WIN32)
        void* handle = nullptr;
       #else
        alignas (8) unsigned char storage[32];   // a sem_t
       #endif
        bool valid = false;
    };
}
