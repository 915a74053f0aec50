#include "FakeLibrary.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace brevonix::test
{
    // An audio thread in 64-sample blocks against a thousand mode switches.
    // Run under ThreadSanitizer for the race check (and AddressSanitizer for leaks).
    TEST (LibraryPathStress, AudioRunsThroughAThousandModeSwitches)
    {
        constexpr int blockSize = 64;
        constexpr auto buildTime = std::chrono::milliseconds (60);

        fakeControl().reset();
        fakeControl().createSleepMs = (int) buildTime.count() / 2;   // two states per set

        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        host.setModelPath (1, "2");
        ASSERT_TRUE (host.installInitialSet (0, "delay"));
        host.prepare (48000.0, 480, 2);

        std::atomic<bool> switching { true };
        std::atomic<long> blocks { 0 };
        bool allFinite = true;
        std::chrono::steady_clock::duration longestBlock {};

        std::thread audioThread ([&] {
            float frame[2][480] {};
            float* channelData[] = { frame[0], frame[1] };
            int fill = 0;
            long sample = 0;
            while (switching.load() || host.isSwitching())
            {
                const auto start = std::chrono::steady_clock::now();
                host.strength = 0.5f;
                host.voiceProtect = 0.5f;
                for (int i = 0; i < blockSize; ++i, ++sample)
                {
                    const float x = std::sin (0.01f * (float) sample);
                    for (int c = 0; c < 2; ++c)
                    {
                        allFinite &= std::isfinite (frame[c][fill]);
                        frame[c][fill] = x;
                    }
                    if (++fill == 480)
                    {
                        host.processFrames (channelData, 2, 480);
                        fill = 0;
                    }
                }
                longestBlock = std::max (longestBlock, std::chrono::steady_clock::now() - start);
                ++blocks;
                std::this_thread::sleep_for (std::chrono::microseconds (100));
            }
        });

        for (int i = 0; i < 1000; ++i)
        {
            host.requestModel (i % 2);
            (void) host.isSwitching();
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
        switching = false;
        audioThread.join();

        EXPECT_GT (blocks.load(), 1000);
        EXPECT_TRUE (allFinite);
        // A block that waited for the loader would last at least one build.
        EXPECT_LT (longestBlock, buildTime) << "longest block "
            << std::chrono::duration_cast<std::chrono::microseconds> (longestBlock).count() << " us";
        std::cout << "[ figures  ] longest 64-sample block "
                  << std::chrono::duration_cast<std::chrono::microseconds> (longestBlock).count() << " us over "
                  << blocks.load() << " blocks, " << fakeControl().creates.load() / 2 << " sets built\n";

        host.shutdown();
        EXPECT_EQ (fakeControl().liveStates(), 0);
        fakeControl().reset();
    }
}
