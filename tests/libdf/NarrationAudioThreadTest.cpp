// The library path's audio-thread work with the real library: every heap call
// of the process made on this thread is counted (the binary replaces malloc
// and its relatives, so calls inside the library count too), through speech,
// silence long enough to rest, the restart, setting changes and a reset.
#include "MallocCounter.h"
#include "TestAudio.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brevonix::dftest
{
    TEST (NarrationAudioThread, ANarrationBlockMakesNoHeapCall)
    {
        const auto speech = readWav (std::string (DF_TEST_AUDIO_DIR) + "/noisy_snr0.wav");
        ASSERT_GT (speech.size(), 48000u * 4);

        EngineHost host;
        ASSERT_TRUE (host.bindLibrary (DF_TEST_LIBRARY));
        ASSERT_TRUE (host.installInitialSet (0, DF_TEST_ARCHIVE));
        host.prepare (48000.0, 64, 2);

        std::vector<float> left (480), right (480);
        float* channels[] { left.data(), right.data() };
        long heapCalls = 0, frames = 0;
        const auto run = [&] (long count, bool silent) {
            for (long f = 0; f < count; ++f, ++frames)
            {
                for (int i = 0; i < 480; ++i)
                {
                    const float s = silent ? 0.0f : speech[(std::size_t) ((frames * 480 + i) % (long) speech.size())];
                    left[(std::size_t) i] = s;
                    right[(std::size_t) i] = 0.5f * s;
                }
                const long before = bench::allocationCount();
                bench::armAllocationCount (true);
                host.strength = 0.5f + 0.5f * (float) std::sin (0.01 * (double) frames);
                host.voiceProtect = 0.85f;
                host.processFrames (channels, 2, 480);
                host.prepareAhead (3);   // as for blocks between frames
                host.prepareAhead (1);
                bench::armAllocationCount (false);
                heapCalls += bench::allocationCount() - before;
            }
        };
        run (50, false);              // warm: the first frames may touch the FFT's plan cache once
        heapCalls = 0;
        run (400, false);
        run (1000, true);             // rests after a stretch of silence
        run (400, false);             // and starts afresh
        EXPECT_EQ (heapCalls, 0) << "over " << frames << " stereo frames";
        host.shutdown();
    }
}
