/*
 * Counts the heap allocations, mutex locks and file opens made by the current thread while a
 * ProcessCounter exists. With BREVONIX_COUNT_CALLS set, this file defines malloc,
 * pthread_mutex_lock, open and related functions itself. Each one bumps a thread-local total when
 * armed, then forwards to glibc's __libc_ entry points or to the next definition found through
 * RTLD_NEXT. Without the flag, the totals exist but nothing increments them, and
 * processCountingAvailable reports false. A counter snapshots the totals when built, and counts()
 * subtracts that snapshot.
 */
#include "ProcessCounters.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#if BREVONIX_COUNT_CALLS
// Allocation calls forward straight to these glibc entry points, so forwarding an allocation never
// goes through dlsym.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

namespace
{
    // armed is a depth, so nested counters all count; being thread_local, calls on other threads
    // are never counted.
    thread_local int armed = 0;
    thread_local brevonix::test::ProcessCounts totals;

    // Looks the next definition up once and caches it in an atomic rather than a function-local
    // static; after the first call each use is a single load.
    template <typename Function>
    Function next (const char* name, std::atomic<Function>& cache)
    {
        // No function-local static: its guard could lock a mutex.
        Function f = cache.load (std::memory_order_acquire);
        if (f == nullptr)
        {
            f = reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
            cache.store (f, std::memory_order_release);
        }
        return f;
    }
}

extern "C"
{
    void* malloc (size_t n)             { if (armed > 0) ++totals.allocations; return __libc_malloc (n); }
    void* calloc (size_t a, size_t b)   { if (armed > 0) ++totals.allocations; return __libc_calloc (a, b); }
    void* realloc (void* p, size_t n)   { if (armed > 0) ++totals.allocations; return __libc_realloc (p, n); }
    // aligned_alloc is served by the same memalign entry point as memalign.
    void* aligned_alloc (size_t a, size_t n) { if (armed > 0) ++totals.allocations; return __libc_memalign (a, n); }
    void* memalign (size_t a, size_t n) { if (armed > 0) ++totals.allocations; return __libc_memalign (a, n); }
    int posix_memalign (void** p, size_t a, size_t n)
    {
        if (armed > 0)
            ++totals.allocations;
        *p = __libc_memalign (a, n);
        return *p != nullptr ? 0 : 12;   // ENOMEM
    }

    int pthread_mutex_lock (pthread_mutex_t* mutex)
    {
        using Lock = int (*) (pthread_mutex_t*);
        static std::atomic<Lock> real { nullptr };
        if (armed > 0)
            ++totals.locks;
        return next ("pthread_mutex_lock", real) (mutex);
    }

    int open (const char* path, int flags, ...)
    {
        using Open = int (*) (const char*, int, ...);
        static std::atomic<Open> real { nullptr };
        va_list args;
        va_start (args, flags);
        const int mode = va_arg (args, int);
        va_end (args);
        if (armed > 0)
            ++totals.fileOpens;
        return next ("open", real) (path, flags, mode);
    }

    FILE* fopen (const char* path, const char* mode)
    {
        using Open = FILE* (*) (const char*, const char*);
        static std::atomic<Open> real { nullptr };
        if (armed > 0)
            ++totals.fileOpens;
        return next ("fopen", real) (path, mode);
    }
}

#else
namespace
{
    thread_local int armed = 0;
    thread_local brevonix::test::ProcessCounts totals;
}
#endif

namespace brevonix::test
{
    bool processCountingAvailable() { return BREVONIX_COUNT_CALLS != 0; }

    // totals is copied before armed is raised, so the counter's own construction is not counted.
    ProcessCounter::ProcessCounter() : start (totals) { ++armed; }
    ProcessCounter::~ProcessCounter() { --armed; }

    ProcessCounts ProcessCounter::counts() const
    {
        // Differences from the snapshot give only what happened since this counter was built, even
        // if another counter armed earlier is still open.
        return { totals.allocations - start.allocations, totals.locks - start.locks, totals.fileOpens - start.fileOpens };
    }
}
