#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace brevonix::platform
{
    static void addressInsideThisModule() {}

    std::string ownModulePath()
    {
        Dl_info info {};
        link_map* module = nullptr;
        if (dladdr1 (reinterpret_cast<void*> (&addressInsideThisModule), &info, reinterpret_cast<void**> (&module), RTLD_DL_LINKMAP) == 0
            || info.dli_fname == nullptr)
            return {};

        // For the main program the loader reports the name it was started
        // by (bare when found through PATH, or relative): the kernel knows the file.
        if (module != nullptr && (module->l_name == nullptr || module->l_name[0] == '\0'))
        {
            char buffer[4096];
            const auto n = ::readlink ("/proc/self/exe", buffer, sizeof (buffer));
            if (n > 0 && (std::size_t) n < sizeof (buffer))
                return std::string (buffer, (std::size_t) n);
        }
        return info.dli_fname;
    }

    void* loadLibrary (const std::string& fullPath)
    {
        if (fullPath.empty())
            return nullptr;
        return dlopen (fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    }

    void* findSymbol (void* library, const char* name)
    {
        return library != nullptr ? dlsym (library, name) : nullptr;
    }

    void unloadLibrary (void* library)
    {
        if (library != nullptr)
            dlclose (library);
    }

    const char* dfLibraryFileName()              { return "libdf.so"; }
    const char* inferenceRuntimeFileName()       { return "libonnxruntime_bvx.so"; }

    std::vector<std::string> commandLineArguments (int argc, char** argv)
    {
        return argc > 1 ? std::vector<std::string> (argv + 1, argv + argc) : std::vector<std::string>();
    }

    unsigned long processId()
    {
        return (unsigned long) ::getpid();
    }

    double processCpuSeconds()
    {
        rusage usage {};
        if (getrusage (RUSAGE_SELF, &usage) != 0)
            return 0.0;
        const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1e-6; };
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
    }

    double threadCpuSeconds()
    {
        timespec t {};
        if (clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t) != 0)
            return 0.0;
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    }

    std::size_t residentBytes()
    {
        long pages = 0, resident = 0;
        if (FILE* f = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose (f);
        }
        return (std::size_t) std::max (0L, resident) * (std::size_t) ::sysconf (_SC_PAGESIZE);
    }

    long currentThreadId()
    {
        return (long) ::syscall (SYS_gettid);
    }

    void createPrivateFolder (const std::string& path)
    {
        ::mkdir (path.c_str(), 0700);
    }

    bool isPrivateFolder (const std::string& path)
    {
        struct stat info {};
        if (::lstat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return false;
        return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    bool writeNewFileToDisk (const std::string& path, const void* data, std::size_t size)
    {
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;

        const auto* bytes = static_cast<const char*> (data);
        bool ok = true;
        for (std::size_t done = 0; ok && done < size;)
        {
            const auto n = ::write (fd, bytes + done, size - done);
            if (n > 0)
                done += (std::size_t) n;
            else
                ok = n < 0 && errno == EINTR;
        }
        ok = ok && ::fsync (fd) == 0;
        ok = ::close (fd) == 0 && ok;
        if (! ok)
            ::unlink (path.c_str());
        return ok;
    }

    bool flushFolderToDisk (const std::string& path)
    {
        const int fd = ::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = ::fsync (fd) == 0;
        ::close (fd);
        return ok;
    }

    bool OnceGuard::run (bool (*initialise)())
    {
        std::call_once (flag, [this, initialise] { result = initialise(); });
        return result;
    }

    namespace
    {
        ThreadPriority raiseTo (int fifoPriority, int niceValue)
        {
            sched_param param {};
            param.sched_priority = std::clamp (fifoPriority, sched_get_priority_min (SCHED_FIFO), sched_get_priority_max (SCHED_FIFO));
            if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0)
                return ThreadPriority::realtime;
            // Linux keeps a nice value per thread, addressed by its id.
            const auto tid = (id_t) ::syscall (SYS_gettid);
            if (::setpriority (PRIO_PROCESS, tid, niceValue) == 0)
                return ThreadPriority::raised;
            return ThreadPriority::normal;
        }
    }

    // Hosts run their audio threads around SCHED_FIFO 70-90 (JACK, PipeWire
    // through RTKit); the inference worker stays well below them.
    ThreadPriority raiseToInferencePriority()  { return raiseTo (10, -10); }
    ThreadPriority raiseToHostAudioPriority()  { return raiseTo (70, -15); }

    static_assert (sizeof (sem_t) <= 32 && alignof (sem_t) <= 8, "a sem_t fits WakeSignal's storage");

    WakeSignal::WakeSignal()
    {
        valid = ::sem_init (reinterpret_cast<sem_t*> (storage), 0, 0) == 0;
    }

    WakeSignal::~WakeSignal()
    {
        if (valid)
            ::sem_destroy (reinterpret_cast<sem_t*> (storage));
    }

    void WakeSignal::signal() noexcept
    {
        if (valid)
            ::sem_post (reinterpret_cast<sem_t*> (storage));
    }

    void WakeSignal::wait() noexcept
    {
        if (! valid)
            return;
        while (::sem_wait (reinterpret_cast<sem_t*> (storage)) != 0 && errno == EINTR)
        {
        }
    }
}
