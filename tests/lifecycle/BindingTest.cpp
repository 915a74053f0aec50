/*
 * Tests how the engine host binds the library and what audio it passes when the library cannot
 * process. A complete library binds once and later bind calls keep it; an incomplete one is
 * rejected and unmapped; a missing path does not bind. The parameterised cases send one impulse
 * through FrameDriver and require it to come out exactly EngineHost::libraryDelaySamples late,
 * every other sample zero. This holds with no library, an incomplete one, a failed set, or library
 * frames longer than the host's. Two more tests cover a library that delays audio itself and one
 * whose frame is shorter than 480 samples.
 */
#include "FakeLibrary.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brevonix::test
{
    namespace
    {
        std::vector<float> impulseSignal (int frames, int at)
        {
            // The signal is frames × 480 samples with a single unit sample. 12 frames give 5760
            // samples, so `at` must be below that.
            std::vector<float> x ((size_t) frames * 480, 0.0f);
            x[(size_t) at] = 1.0f;
            return x;
        }

        int peakIndex (const std::vector<float>& y)
        {
            // Index of the largest magnitude; on ties, the first such index.
            return (int) (std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - y.begin());
        }
    }

    TEST (DfLibraryBinding, CompleteLibraryBindsOnceAndStaysBound)
    {
        EngineHost host;
        EXPECT_FALSE (host.isLibraryBound());
        EXPECT_TRUE (host.bindLibrary (fakeLibraryPath()));
        EXPECT_TRUE (host.isLibraryBound());
        // Already bound: another path is not even looked at.
        EXPECT_TRUE (host.bindLibrary ("/nonexistent/libdf.so"));
    }

    TEST (DfLibraryBinding, LibraryMissingAnEntryPointIsRejectedReleasedAndRetried)
    {
        EngineHost host;
        // Keeps only the file name after the last '/', because isLibraryMapped matches the end of
        // each mapping line.
        const std::string incompleteName = incompleteFakeLibraryPath().substr (incompleteFakeLibraryPath().rfind ('/') + 1);

        EXPECT_FALSE (host.bindLibrary (incompleteFakeLibraryPath()));
        EXPECT_FALSE (host.isLibraryBound());
        EXPECT_FALSE (isLibraryMapped (incompleteName)) << "the rejected module must be released";

        // No set can be built on an unbound library.
        EXPECT_FALSE (host.installInitialSet (0, "1"));

        // The next prepare tries again, and a complete library then binds.
        EXPECT_TRUE (host.bindLibrary (fakeLibraryPath()));
        EXPECT_TRUE (host.installInitialSet (0, "1"));
        EXPECT_TRUE (host.hasLiveSet());
    }

    TEST (DfLibraryBinding, MissingFileDoesNotBind)
    {
        EngineHost host;
        EXPECT_FALSE (host.bindLibrary ("/nonexistent/folder/libdf.so"));
        EXPECT_FALSE (host.bindLibrary (""));
        EXPECT_FALSE (host.isLibraryBound());
    }

    // Whatever keeps the library from processing, the audio leaves with the
    // library's own delay, so it always matches the latency the plug-in reports.
    struct PassThroughCase
    {
        const char* name;
        const char* libraryPath;   // empty: no library
        const char* modelPath;     // empty: no set installed
        int libraryFrameLength;
        int channels;
    };

    class LibraryPassThrough : public ::testing::TestWithParam<PassThroughCase> {};

    TEST_P (LibraryPassThrough, ImpulseLeavesExactlyOneLibraryDelayLate)
    {
        const auto& c = GetParam();
        fakeControl().reset();
        fakeControl().frameLength = c.libraryFrameLength;

        EngineHost host;
        // "complete" selects the full library; any other non-empty value selects the library
        // without df_free_log_msg.
        if (*c.libraryPath != 0)
            host.bindLibrary (std::string (c.libraryPath) == "complete" ? fakeLibraryPath() : incompleteFakeLibraryPath());
        // The path "fail" makes df_create return null, so no set is installed.
        if (*c.modelPath != 0)
            host.installInitialSet (0, c.modelPath);
        host.prepare (48000.0, 480, c.channels);

        FrameDriver driver (host, c.channels);
        const int inputAt = 1234;
        // The impulse at 1234 falls 274 samples into frame 2 (1234 = 2 × 480 + 274). It must
        // reappear at 1234 + libraryDelaySamples.
        const auto output = driver.signal (impulseSignal (12, inputAt));

        EXPECT_EQ (peakIndex (output), inputAt + EngineHost::libraryDelaySamples);
        // The amplitude must also come through unchanged, not just the position.
        EXPECT_FLOAT_EQ (output[(size_t) (inputAt + EngineHost::libraryDelaySamples)], 1.0f);
        for (size_t i = 0; i < output.size(); ++i)
        {
            if ((int) i != inputAt + EngineHost::libraryDelaySamples)
            {
                ASSERT_EQ (output[i], 0.0f) << "at " << i;
            }
        }
        // Resets frameLength and the counters so this case's settings do not carry into later
        // tests.
        fakeControl().reset();
    }

    INSTANTIATE_TEST_SUITE_P (LibraryPath, LibraryPassThrough, ::testing::Values (
        PassThroughCase { "NoLibrary", "", "", 480, 2 },
        PassThroughCase { "IncompleteLibrary", "incomplete", "", 480, 2 },
        PassThroughCase { "SetFailedToBuild", "complete", "fail", 480, 2 },
        PassThroughCase { "LibraryFrameLongerThanOurs", "complete", "1", 960, 2 },
        PassThroughCase { "MonoNoLibrary", "", "", 480, 1 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST (DfLibraryBinding, LibraryWithOwnDelayMatchesPassThroughDelay)
    {
        fakeControl().reset();
        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        // The "delay" path makes each state delay its input by its own ring buffer. The peak must
        // still land where the pass-through cases put it.
        ASSERT_TRUE (host.installInitialSet (0, "delay"));
        host.prepare (48000.0, 480, 2);

        FrameDriver driver (host);
        const auto output = driver.signal (impulseSignal (12, 777));
        EXPECT_EQ (peakIndex (output), 777 + EngineHost::libraryDelaySamples);
        // Shutdown must free both states of the installed set.
        host.shutdown();
        EXPECT_EQ (fakeControl().liveStates(), 0);
    }

    TEST (DfLibraryBinding, ShorterLibraryFramesProcessWholeFramesAndDelayTheRest)
    {
        fakeControl().reset();
        fakeControl().frameLength = 200;   // two frames fit in 480, 80 samples remain
        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
        // Path "5" makes every state output 5 regardless of input, and counts its calls under
        // level index 5.
        ASSERT_TRUE (host.installInitialSet (0, "5"));
        host.prepare (48000.0, 480, 2);

        FrameDriver driver (host);
        const auto output = driver.frame (1.0f);
        EXPECT_EQ (output[0], 5.0f);
        EXPECT_EQ (output[399], 5.0f);
        EXPECT_EQ (output[400], 0.0f) << "the remainder is delayed, not processed";
        EXPECT_EQ (fakeControl().processCallsByLevel[5].load(), 4);   // 2 frames x 2 channels
        host.shutdown();
        fakeControl().reset();
    }
}
