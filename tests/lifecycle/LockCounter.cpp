/*
 * Counts mutex locks taken by the current thread: when BREVONIX_COUNT_LOCKS is nonzero, an
 * interposed pthread_mutex_lock adds to a thread-local tally while any LockCounter on that thread
 * is alive, and each LockCounter reports how far the tally has grown since it was built.
 */
#include "LockCounter.h"

#include <pthread.h>

namespace
{
    thread_local int armed = 0;
    thread_local long locks = 0;
}

#if BREVONIX_COUNT_LOCKS
#include <dlfcn.h>
#include <atomic>

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using LockFunction = int (*) (pthread_mutex_t*);
    // Resolved without a function-local static: its guard could lock a mutex.
    static std::atomic<LockFunction> real { nullptr };
    LockFunction lock = real.load (std::memory_order_acquire);
    if (lock == nullptr)
    {
        lock = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
        real.store (lock, std::memory_order_release);
    }

    // Nested counters share one tally, and armed stays positive until the last of them is
    // destroyed.
    if (armed > 0)
        ++locks;
    return lock (mutex);
}
#endif

namespace brevonix::test
{
    bool lockCountingAvailable() { return BREVONIX_COUNT_LOCKS != 0; }

    LockCounter::LockCounter() : startCount (locks) { ++armed; }
    LockCounter::~LockCounter() { --armed; }
    long LockCounter::count() const { return locks - startCount; }
}
