/*
 * Counts heap allocations per thread for tests, without changing how memory is obtained. The wrap
 * link options send malloc, calloc and realloc through the __wrap_ functions, which count and
 * forward to the real ones; the replaced operator new counts once and calls __real_malloc.
 * AllocationCounter raises the armed depth while it lives and reports the difference from the
 * count it saw at construction.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" void* __real_malloc (size_t);
extern "C" void* __real_calloc (size_t, size_t);
extern "C" void* __real_realloc (void*, size_t);

namespace
{
    // Both are per thread, so other threads never add to a count; armed is a depth, so nested
    // counters keep counting until the last one ends.
    thread_local int armed = 0;
    thread_local long allocations = 0;

    inline void note() noexcept
    {
        if (armed > 0)
            ++allocations;
    }
}

extern "C" void* __wrap_malloc (size_t n)             { note(); return __real_malloc (n); }
extern "C" void* __wrap_calloc (size_t a, size_t b)   { note(); return __real_calloc (a, b); }
extern "C" void* __wrap_realloc (void* p, size_t n)   { note(); return __real_realloc (p, n); }

void* operator new (size_t n)
{
    note();
    // Calling __real_malloc directly avoids a second count through the malloc wrapper; a zero size
    // is raised to 1 so a distinct pointer comes back.
    if (void* p = __real_malloc (n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t n)                                  { return operator new (n); }
void* operator new (size_t n, const std::nothrow_t&) noexcept    { note(); return __real_malloc (n == 0 ? 1 : n); }
void* operator new[] (size_t n, const std::nothrow_t&) noexcept  { note(); return __real_malloc (n == 0 ? 1 : n); }
// free is not wrapped, so releases are never counted.
void operator delete (void* p) noexcept                          { std::free (p); }
void operator delete[] (void* p) noexcept                        { std::free (p); }
void operator delete (void* p, size_t) noexcept                  { std::free (p); }
void operator delete[] (void* p, size_t) noexcept                { std::free (p); }

namespace brevonix::test
{
    AllocationCounter::AllocationCounter() : startCount (allocations) { ++armed; }
    AllocationCounter::~AllocationCounter() { --armed; }
    // For example, 10 allocations when constructed and 13 now gives 3.
    long AllocationCounter::count() const { return allocations - startCount; }
}
