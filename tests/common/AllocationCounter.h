#pragma once

// Counts heap allocations made by the current thread while a scope is armed.
// The test binary routes operator new and malloc/calloc/realloc through the
// counter (see AllocationCounter.cpp and the --wrap link options).
namespace brevonix::test
{
    class AllocationCounter
    {
    public:
        AllocationCounter();
        ~AllocationCounter();
        long count() const;

    private:
        long startCount;
    };
}
