#include "FakeLibrary.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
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

    // A host may prepare on a thread of its own while the message thread
    // changes the mode: the model paths and whether the streaming path exists
    // are written by the one and read by the other. Run under ThreadSanitizer
    // for the race check.
    TEST (PrepareAgainstModeChanges, ModelPathsAndTheStreamingFlagAreSharedSafely)
    {
        fakeControl().reset();
        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        ASSERT_TRUE (host.installInitialSet (0, "1"));
        host.prepare (48000.0, 480, 2);

        std::atomic<bool> running { true };
        std::thread preparing ([&] {
            // Paths of different lengths, beyond what a string keeps inline.
            const std::string paths[] = { "2", "2.000000000000000000000000000000000000001" };
            for (int i = 0; running.load(); ++i)
            {
                host.setModelPath (1, paths[i % 2]);
                host.createEngines ({}, {}, {});   // no runtime here: fails, and says so
                std::this_thread::yield();
            }
        });

        int streamingSeen = 0;
        for (int i = 0; i < 300; ++i)
        {
            streamingSeen += host.hasStreamingPath();
            host.requestModel (1);
            (void) host.getModelPath (1);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        running = false;
        preparing.join();
        EXPECT_EQ (streamingSeen, 0);

        host.shutdown();
        EXPECT_EQ (fakeControl().liveStates(), 0);
        fakeControl().reset();
    }

    // Mode switches that cross between the library path and the streaming path
    // at any point of a library switch. Under ThreadSanitizer this is the race
    // check for withdrawing requests; at the end, on the streaming path, nothing
    // but the live set may be left and nothing may report a switch.
    TEST (BothPathsStress, NothingIsLeftPendingAfterSwitchesAcrossPaths)
    {
        fakeControl().reset();
        fakeControl().createSleepMs = 2;

        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        host.setModelPath (1, "2");
        ASSERT_TRUE (host.installInitialSet (0, "1"));
        host.prepare (48000.0, 480, 2);
        host.streamingReady = true;   // no engines: the streaming path leaves frames as they are

        std::atomic<bool> running { true };
        std::thread audioThread ([&] {
            FrameDriver driver (host);
            while (running.load())
            {
                driver.frame (0.5f);
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });

        std::mt19937 random (11);
        for (int i = 0; i < 600; ++i)
        {
            if (random() % 3 == 0)
            {
                host.enterStreamingPath();
            }
            else
            {
                host.streamingResetPending = true;
                host.useStreamingModels = false;
                host.requestModel ((int) (random() % 2));
            }
            (void) host.isSwitching();
            std::this_thread::sleep_for (std::chrono::microseconds (random() % 3000));
        }
        host.enterStreamingPath();

        const bool settled = waitUntil ([&] {
            return ! host.isSwitching() && ! host.hasPendingSet() && fakeControl().liveStates() == 2;
        });
        running = false;
        audioThread.join();
        EXPECT_TRUE (settled) << fakeControl().liveStates() << " states left, pending " << host.hasPendingSet()
                              << ", switching " << host.isSwitching();
        EXPECT_EQ (host.requestedModelIndex(), -1);

        host.shutdown();
        EXPECT_EQ (fakeControl().liveStates(), 0);
        fakeControl().reset();
    }
}
