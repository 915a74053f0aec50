// Three hours of speech in noise through one state: nothing drifts. The
// output stays finite and scores the same against the clean speech in the
// last ten minutes as in the first.
#include "Denoiser.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace brevonix::dftest
{
    namespace
    {
        // SI-SDR from running sums, so hours of audio need no storage.
        struct RunningScore
        {
            double ss = 0.0, yy = 0.0, sy = 0.0;

            void add (float s, float y)
            {
                ss += (double) s * s;
                yy += (double) y * y;
                sy += (double) s * y;
            }

            double siSdr() const
            {
                const double target = sy * sy / ss;
                return 10.0 * std::log10 (target / std::max (yy - target, 1e-30));
            }
        };
    }

    TEST (LibDfLongRun, ThreeHoursStayFiniteAndScoreAlike)
    {
        const auto clean = readWav (std::string (DF_TEST_AUDIO_DIR) + "/clean_freesound_33711.wav");
        const auto noise = readWav (std::string (DF_TEST_AUDIO_DIR) + "/noise_freesound_573577.wav");
        ASSERT_FALSE (clean.empty());
        ASSERT_FALSE (noise.empty());
        auto state = df::Denoiser::create (DF_TEST_ARCHIVE, 100.0f);
        ASSERT_NE (state, nullptr);

        // The mix repeats exactly with the speech's length (the noise track cut
        // to it), and each ten-minute window holds whole repeats: both windows
        // hear the same input, so any difference is the state's drift.
        const long period = (long) clean.size();
        std::vector<float> mix ((std::size_t) period);
        for (long n = 0; n < period; ++n)
            mix[(std::size_t) n] = clean[(std::size_t) n] + 0.5f * noise[(std::size_t) (n % (long) noise.size())];   // speech about 5 dB above the noise

        constexpr long rate = 48000;
        constexpr long total = 3 * 3600 * rate;
        const long window = (10 * 60 * rate) / period * period;
        constexpr int frame = df::Denoiser::frameLength;
        constexpr int delay = df::Denoiser::delaySamples;

        RunningScore input, first, last;
        for (long n = 0; n < window; ++n)
            input.add (clean[(std::size_t) (n % period)], mix[(std::size_t) (n % period)]);
        long nonFinite = 0;
        float in[frame], out[frame];
        for (long at = 0; at < total + delay; at += frame)
        {
            for (int i = 0; i < frame; ++i)
            {
                const long n = at + i;
                in[i] = n < total ? mix[(std::size_t) (n % period)] : 0.0f;
            }
            state->processFrame (in, out);
            for (int i = 0; i < frame; ++i)
            {
                const long n = at + i - delay;   // the input sample this output belongs to
                if (! std::isfinite (out[i]))
                    ++nonFinite;
                if (n < 0 || n >= total)
                    continue;
                const float s = clean[(std::size_t) (n % period)];
                if (n < window)
                    first.add (s, out[i]);
                else if (n >= total - window)
                    last.add (s, out[i]);
            }
        }
        std::printf ("[ figures  ] SI-SDR input %.3f dB; output first 10 min %.3f dB, last 10 min %.3f dB\n", input.siSdr(),
                     first.siSdr(), last.siSdr());
        EXPECT_EQ (nonFinite, 0);
        EXPECT_EQ (state->nonFiniteResets(), 0);
        EXPECT_GT (first.siSdr(), input.siSdr() + 3.0);
        EXPECT_NEAR (last.siSdr(), first.siSdr(), 0.05);
    }
}
