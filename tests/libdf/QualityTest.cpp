/*
 * Scores the library's output by SI-SDR against the clean speech: at full strength without the
 * post-filter, and at the default settings. scoreAt makes a state, runs the whole noisy recording
 * through it and aligns the output by the 1440-sample delay before scoring. The figures are
 * printed beside the checks.
 */
#include "LibdfFixture.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <iostream>

namespace brevonix::dftest
{
    // The whole noisy recording through one state, scored against the clean
    // speech with the library's fixed delay taken off.
    class LibDfQuality : public ::testing::Test
    {
    protected:
        double scoreAt (float attenuationLimitDb, float postFilterBeta)
        {
            StatePtr state = createState (attenuationLimitDb, postFilterBeta);
            if (state == nullptr)
                return -100.0;
            const auto output = processSignal (state.get(), noisy);
            return siSdr (clean, alignedTo (clean, output, 1440));
        }

        // Both recordings are read afresh when each test's fixture is built.
        std::vector<float> noisy = readWav (audioFile ("noisy_snr0.wav"));
        std::vector<float> clean = readWav (audioFile ("clean_freesound_33711.wav"));
    };

    TEST_F (LibDfQuality, FullStrengthWithoutPostFilterReachesTheOfflineScore)
    {
        ASSERT_FALSE (noisy.empty());
        ASSERT_FALSE (clean.empty());
        const double input = siSdr (clean, noisy);
        const double output = scoreAt (100.0f, 0.0f);
        std::cout << "[ figures  ] SI-SDR noisy " << input << " dB, library (strength 100, post-filter off) "
                  << output << " dB\n";
        // At full strength without the post-filter, the output must score at least 19.7 dB.
        EXPECT_GE (output, 19.7);
    }

    TEST_F (LibDfQuality, DefaultSettingsStillImproveTheRecording)
    {
        // STRENGTH 75 -> 75 dB limit; VOICE PROTECT 85 -> beta 0.0075.
        const double output = scoreAt (75.0f, (1.0f - 0.85f) * 0.05f);
        std::cout << "[ figures  ] SI-SDR library at default settings " << output << " dB\n";
        // The default settings must beat the unprocessed recording's own score by more than 10 dB.
        EXPECT_GT (output, siSdr (clean, noisy) + 10.0);
    }
}
