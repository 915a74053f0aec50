#pragma once

// Counts mutex locks taken by the current thread while a scope is armed
// (the test binary defines pthread_mutex_lock over glibc's; not under TSan,
// whose own interception must stay in place).
namespace brevonix::test
{
    bool lockCountingAvailable();

    class LockCounter
    {
    public:
        LockCounter();
        ~LockCounter();
        long count() const;

    private:
        long startCount;
    };
}
