/*
 * Checks that EngineHost::processFrames takes no lock and allocates nothing while a message thread
 * keeps requesting models and sets are swapped in. The first test proves that the counters do
 * register a lock and an allocation, so the zeros in the second test mean something. Lock counts
 * are asserted only where lockCountingAvailable() reports support.
 */
#include "FakeLibrary.h"
#include "LockCounter.h"
#include "AllocationCounter.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace brevonix::test
{
    TEST (LibraryAudioThread, CountersSeeLocksAndAllocations)
    {
        std::mutex m;
        LockCounter locks;
        AllocationCounter allocations;
        {
            const std::lock_guard<std::mutex> lock (m);
            auto* p = new int (1);
            asm volatile ("" : : "r" (p) : "memory");   // keep the allocation
            delete p;
        }
        if (lockCountingAvailable())
        {
            EXPECT_EQ (locks.count(), 1);
        }
        EXPECT_GE (allocations.count(), 1);
    }

    TEST (LibraryAudioThread, TakesNoLockAndAllocatesNothingWhileSetsAreSwapped)
    {
        fakeControl().reset();
        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        host.setModelPath (1, "2");
        // Slot 0's path "1" and slot 1's path "2" make the two sets output different constants, so
        // every take-over changes the sound.
        ASSERT_TRUE (host.installInitialSet (0, "1"));
        host.prepare (48000.0, 480, 2);
        FrameDriver driver (host);

        std::atomic<bool> done { false };
        // Alternates requests between slots 0 and 1 every 3 ms, at most 20 times, and stops early
        // once the audio loop is done.
        std::thread messageThread ([&] {
            for (int i = 0; i < 20 && ! done; ++i)
            {
                host.requestModel (i % 2);
                std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
        });

        float* channelData[] = { driver.left.data(), driver.right.data() };
        long locksTaken = 0, allocationsMade = 0;
        int takeOvers = 0;
        bool wasSwitching = false;
        for (int f = 0; f < 400; ++f)
        {
            {
                // The counters are scoped to one processFrames call, so isSwitching and the sleep
                // below are not counted.
                LockCounter locks;
                AllocationCounter allocations;
                host.strength = (float) (f % 100) / 100.0f;
                host.processFrames (channelData, 2, 480);
                locksTaken += locks.count();
                allocationsMade += allocations.count();
            }
            const bool switching = host.isSwitching();
            // A take-over is counted when the switching flag goes from true to false between two
            // frames.
            takeOvers += wasSwitching && ! switching;
            wasSwitching = switching;
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        done = true;
        messageThread.join();

        EXPECT_GT (takeOvers, 0) << "sets were swapped during the run";
        EXPECT_EQ (allocationsMade, 0);
        if (lockCountingAvailable())
        {
            EXPECT_EQ (locksTaken, 0);
        }
        host.shutdown();
        // Shutdown must free every state the library created during the run.
        EXPECT_EQ (fakeControl().liveStates(), 0);
    }
}
