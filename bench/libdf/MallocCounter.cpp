/*
 * Replaces the C allocation entry points with versions that forward to glibc's __libc_ functions
 * and, while the calling thread has armed counting, add one to that thread's tally per call.
 * armAllocationCount sets the thread's flag and allocationCount reads its tally. Nothing here
 * resets the tally, so callers compare two readings.
 */
#include "MallocCounter.h"

#include <cstddef>

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
    // thread_local, so each thread counts only its own calls.
    thread_local bool armed = false;
    thread_local long count = 0;

    inline void note() noexcept
    {
        if (armed)
            ++count;
    }
}

// The executable's definitions take precedence for every library in the process.
extern "C"
{
    void* malloc (size_t n)                 { note(); return __libc_malloc (n); }
    void* calloc (size_t a, size_t b)       { note(); return __libc_calloc (a, b); }
    void* realloc (void* p, size_t n)       { note(); return __libc_realloc (p, n); }
    // Freeing null is not counted.
    void free (void* p)                     { if (p != nullptr) note(); __libc_free (p); }
    void* memalign (size_t a, size_t n)     { note(); return __libc_memalign (a, n); }
    void* aligned_alloc (size_t a, size_t n) { note(); return __libc_memalign (a, n); }
    int posix_memalign (void** out, size_t a, size_t n)
    {
        note();
        void* p = __libc_memalign (a, n);
        if (p == nullptr)
            return 12;   // ENOMEM
        *out = p;
        return 0;
    }
}

namespace brevonix::bench
{
    void armAllocationCount (bool on) noexcept { armed = on; }
    long allocationCount() noexcept            { return count; }
}
