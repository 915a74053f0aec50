#pragma once

// Counts, on the calling thread while armed, what an audio callback must not
// do: heap allocations, mutex locks and file opens. The calls are caught for
// the whole process (the test program defines the C functions itself), so
// code in modules loaded at run time is counted too.
namespace brevonix::test
{
    struct ProcessCounts
    {
        long allocations = 0, locks = 0, fileOpens = 0;
    };

    /** False in sanitizer builds, which own these functions themselves. */
    bool processCountingAvailable();

    class ProcessCounter
    {
    public:
        ProcessCounter();
        ~ProcessCounter();
        ProcessCounts counts() const;

    private:
        ProcessCounts start;
    };
}
