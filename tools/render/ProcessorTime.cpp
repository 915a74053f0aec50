/*
 * Reads this process's CPU time from the platform: kernel plus user time on Windows, user plus
 * system time elsewhere.
 */
#include "ProcessorTime.h"

#if defined (_WIN32)
 #include <windows.h>
#else
 #include <sys/resource.h>
#endif

namespace brevonix::render
{
    double processorSecondsUsed()
    {
       #if defined (_WIN32)
        FILETIME created, exited, kernel, user;
        // A failed query reports zero seconds rather than an error.
        if (! GetProcessTimes (GetCurrentProcess(), &created, &exited, &kernel, &user))
            return 0.0;
        auto seconds = [] (const FILETIME& t) {
            // The two 32-bit halves join into one 64-bit count.
            return (double) ((unsigned long long) t.dwHighDateTime << 32 | t.dwLowDateTime) * 1e-7;   // 100 ns units
        };
        return seconds (kernel) + seconds (user);
       #else
        rusage usage {};
        if (getrusage (RUSAGE_SELF, &usage) != 0)
            return 0.0;
        auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1e-6; };
        return seconds (usage.ru_utime) + seconds (usage.ru_stime);
       #endif
    }
}
