#pragma once

// Counts every heap call (allocations and frees) of the process made by the current thread
// while armed, including those inside shared libraries (the benchmark binary
// replaces malloc and its relatives over glibc's).
namespace brevonix::bench
{
    void armAllocationCount (bool on) noexcept;
    long allocationCount() noexcept;
}
