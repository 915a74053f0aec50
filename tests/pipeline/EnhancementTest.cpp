/*
 * Drives ChannelEngine and its helper functions with the test networks: NeutralNetworks, whose
 * gain and middle tap the test sets, and ScramblingNetworks, which are seeded and scaled. The
 * tests check how strength maps to the mix of unprocessed signal. They check that deep-filter
 * coefficients reach only bins below numDfBins, and that the taps run from oldest to newest frame.
 * They also check that a reset restores fresh-engine output, that non-finite input is read as
 * silence, and that the post filter and voice protect shape the gains. Reference spectra are
 * rebuilt with a separate FrameDsp fed the same hops in the same order.
 */
#include "TestNetworks.h"
#include "pipeline/Enhancement.h"
#include "pipeline/PostFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevonix::pipeline::testing
{
    TEST (AttenuationLimit, MixFactorPerStrength)
    {
        struct Case { float strength; float mix; };
        // The middle rows follow 10^(−100·s/20): strength 0.75 gives −75 dB, which is 0.000177828.
        // At the ends, full strength gives exactly 0, and strength 0 or nearly 0 gives exactly 1.
        const Case cases[] = {
            { 1.0f,    0.0f },
            { 0.75f,   0.000177828f },
            { 0.5f,    0.00316228f },
            { 0.25f,   0.0562341f },
            { 0.00009f, 1.0f },
            { 0.0f,    1.0f },
        };
        for (const auto& c : cases)
            EXPECT_NEAR (attenuationMixFactor (c.strength), c.mix, c.mix * 1e-4f + 1e-9f) << "strength " << c.strength;
    }

    // With all gains 0 and the middle tap 0, the networks remove everything, so what remains is
    // only the fraction m of the unprocessed spectrum that the strength lets through.
    TEST (AttenuationLimit, FullyMaskedBinComesOutMTimesTheUnprocessedBin)
    {
        for (float strength : { 0.25f, 0.5f, 0.75f })
        {
            auto engine = makeEngine<NeutralNetworks>();
            auto& networks = static_cast<NeutralNetworks&> (engine->networks());
            networks.gain = 0.0f;
            networks.middleTap = 0.0f;
            engine->strength = strength;
            const auto input = noiseSignal (6, 21);
            runEngine (*engine, input);

            // The last call synthesised frame 1; its unprocessed spectrum is the
            // analysis of hops 0 and 1.
            FrameDsp reference;
            std::array<Complex, numBins> unprocessed {};
            // Both hops go through the same FrameDsp in order, because the second analysis builds
            // on the state left by the first.
            reference.analyse (input.data(), unprocessed.data());
            reference.analyse (input.data() + hopSize, unprocessed.data());
            const float m = attenuationMixFactor (strength);
            // Bins 95 and 96 straddle the deep-filter boundary, so both the filtered region and
            // the gain-only region are checked.
            for (int k : { 0, 50, 95, 96, 300, 480 })
            {
                EXPECT_NEAR (engine->outputSpectrum[(size_t) k].real(), m * unprocessed[(size_t) k].real(), 1e-9f);
                EXPECT_NEAR (engine->outputSpectrum[(size_t) k].imag(), m * unprocessed[(size_t) k].imag(), 1e-9f);
            }
        }
    }

    // At strength 0 the mix factor is 1, so output must equal the input delayed by
    // engineSampleDelay, even with networks scaled to 1e30. The two engines must also agree bit
    // for bit.
    TEST (AttenuationLimit, StrengthZeroPassesTheInputWhateverTheNetworksSay)
    {
        auto neutral = makeEngine<NeutralNetworks>();
        auto wild = makeEngine<ScramblingNetworks> (3u, 1e30f);
        neutral->strength = wild->strength = 0.0f;
        const auto input = noiseSignal (30, 13);
        const auto a = runEngine (*neutral, input);
        const auto b = runEngine (*wild, input);
        EXPECT_EQ (a, b);
        for (size_t i = (size_t) engineSampleDelay; i < input.size(); ++i)
            ASSERT_NEAR (b[i], input[i - (size_t) engineSampleDelay], 2e-6f) << "sample " << i;
    }

    TEST (DeepFilter, UpperBinsNeverDependOnTheCoefficients)
    {
        auto a = makeEngine<ScramblingNetworks> (5u, 1.0f);
        // Both use seed 5, so the gains match and only the coefficient scale differs.
        auto b = makeEngine<ScramblingNetworks> (5u, -3.0f);   // same gains, other coefficients
        a->strength = b->strength = 0.8f;
        const auto input = noiseSignal (20, 17);
        bool lowerBinsDiffer = false;
        for (int n = 0; n < 20; ++n)
        {
            std::vector<float> x (input.begin() + n * hopSize, input.begin() + (n + 1) * hopSize), y = x;
            a->processFrame (x.data(), x.data());
            b->processFrame (y.data(), y.data());
            if (n < 4)
                continue;
            // From frame 4 on, every bin from numDfBins up must match exactly. At least one lower
            // bin must differ, which shows the coefficients act only below numDfBins.
            for (int k = numDfBins; k < numBins; ++k)
                ASSERT_EQ (a->outputSpectrum[(size_t) k], b->outputSpectrum[(size_t) k]) << "frame " << n << " bin " << k;
            for (int k = 0; k < numDfBins; ++k)
                lowerBinsDiffer |= a->outputSpectrum[(size_t) k] != b->outputSpectrum[(size_t) k];
        }
        EXPECT_TRUE (lowerBinsDiffer);
    }

    TEST (DeepFilter, MiddleTapReadsTheUnprocessedSpectrum)
    {
        // Gains of 0.5 everywhere and coefficients passing tap 2: the filtered
        // bins are the unprocessed ones, the bins above carry the gain.
        auto engine = makeEngine<NeutralNetworks>();
        static_cast<NeutralNetworks&> (engine->networks()).gain = 0.5f;
        const auto input = noiseSignal (9, 23);
        runEngine (*engine, input);

        // After 9 hops the engine has synthesised frame 4, so the reference analyses hops 0 to 4
        // to reach the same state.
        FrameDsp reference;   // frame 9 − 1 − 4 = 4
        std::array<Complex, numBins> unprocessed {};
        for (int n = 0; n <= 4; ++n)
            reference.analyse (input.data() + n * hopSize, unprocessed.data());
        for (int k = 0; k < numBins; ++k)
        {
            // The tap-2 coefficients make the deep filter return the unprocessed bin itself, with
            // no gain applied. Bins above numDfBins carry the 0.5 gain.
            const Complex expected = k < numDfBins ? unprocessed[(size_t) k] : 0.5f * unprocessed[(size_t) k];
            EXPECT_EQ (engine->outputSpectrum[(size_t) k], expected) << "bin " << k;
        }
    }

    TEST (DeepFilter, TapOrderRunsFromOldestToNewestFrame)
    {
        std::array<std::array<Complex, numBins>, dfOrder> frames {};
        const Complex* taps[dfOrder];
        for (int t = 0; t < dfOrder; ++t)
        {
            // Tap t holds (t+1) − t·i in every bin, so each tap can be told apart: tap 0 is 1 and
            // tap 4 is 5 − 4i.
            frames[(size_t) t].fill (Complex ((float) (t + 1), (float) -t));
            taps[t] = frames[(size_t) t].data();
        }
        std::vector<float> coefs ((size_t) coefsPerFrame, 0.0f);
        for (int k = 0; k < numDfBins; ++k)
        {
            // The coefficients sit at index 10·k + 2·t for the real part and one more for the
            // imaginary part, so each bin uses 10 floats.
            coefs[(size_t) (10 * k + 0)] = 1.0f;            // tap 0: 1
            coefs[(size_t) (10 * k + 2 * 4 + 1)] = 1.0f;    // tap 4: i
        }
        std::array<Complex, numBins> out {};
        out.fill (Complex (9.0f, 9.0f));
        applyDeepFilterTaps (taps, coefs.data(), out.data());
        // (1 + 0i)·1 + (5 − 4i)·i = 1 + 4 + 5i
        EXPECT_EQ (out[0], Complex (5.0f, 5.0f));
        EXPECT_EQ (out[95], Complex (5.0f, 5.0f));
        // Bins from numDfBins up keep their previous 9 + 9i, so the taps write only the filtered
        // bins.
        EXPECT_EQ (out[96], Complex (9.0f, 9.0f));
    }

    TEST (ChannelEngineReset, MidStreamResetEqualsAFreshEngine)
    {
        auto used = makeEngine<ScramblingNetworks>();
        auto fresh = makeEngine<ScramblingNetworks>();
        used->strength = fresh->strength = 0.7f;
        runEngine (*used, noiseSignal (13, 31));
        // After resetState the used engine must then match a fresh engine bit for bit.
        used->resetState();

        const auto input = noiseSignal (25, 37);
        EXPECT_EQ (runEngine (*used, input), runEngine (*fresh, input));
    }

    TEST (ChannelEngineInput, NonFiniteSamplesAreReadAsSilence)
    {
        auto poisoned = makeEngine<ScramblingNetworks>();
        auto clean = makeEngine<ScramblingNetworks>();
        auto input = noiseSignal (30, 41);
        auto zeroed = input;
        const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity() };
        // Hops 5 to 7 get NaN, +inf and −inf in turn, while the twin input has zeros at the same
        // places.
        for (int i = 0; i < 3 * hopSize; ++i)
        {
            input[(size_t) (5 * hopSize + i)] = bad[i % 3];
            zeroed[(size_t) (5 * hopSize + i)] = 0.0f;
        }
        const auto a = runEngine (*poisoned, input);
        EXPECT_TRUE (std::all_of (a.begin(), a.end(), [] (float v) { return std::isfinite (v); }));
        EXPECT_EQ (a, runEngine (*clean, zeroed));
    }

    TEST (PostFilter, LeavesGainsAloneAtBetaZeroAndDeepensLowGains)
    {
        std::vector<float> gains { 0.0f, 0.05f, 0.2f, 0.5f, 0.8f, 1.0f };
        auto same = gains;
        // A voice protect of 1 gives a beta that leaves every gain exactly as it was.
        applyPostFilter (same.data(), (int) same.size(), postFilterBeta (1.0f));
        EXPECT_EQ (same, gains);

        auto filtered = gains;
        // Voice protect 0 must lower small gains but keep 0 at 0 and 1 at 1, without reordering
        // any gains.
        applyPostFilter (filtered.data(), (int) filtered.size(), postFilterBeta (0.0f));
        EXPECT_EQ (filtered[0], 0.0f);
        EXPECT_LT (filtered[1], gains[1]);
        EXPECT_LT (filtered[2], gains[2]);
        EXPECT_NEAR (filtered[5], 1.0f, 1e-6f);
        EXPECT_TRUE (std::is_sorted (filtered.begin(), filtered.end()));
        EXPECT_NEAR (postFilterBeta (0.85f), 0.0075f, 1e-7f);
    }

    // The engine's default voiceProtect leaves a flat 0.3 gain untouched. Setting it to 0 must
    // pull gains[0] lower.
    TEST (PostFilter, VoiceProtectReachesTheEngineGains)
    {
        auto protect = makeEngine<NeutralNetworks>();
        auto open = makeEngine<NeutralNetworks>();
        static_cast<NeutralNetworks&> (protect->networks()).gain = 0.3f;
        static_cast<NeutralNetworks&> (open->networks()).gain = 0.3f;
        open->voiceProtect = 0.0f;
        const auto input = noiseSignal (6, 43);
        runEngine (*protect, input);
        runEngine (*open, input);
        EXPECT_FLOAT_EQ (protect->gains[0], 0.3f);
        EXPECT_LT (open->gains[0], 0.3f);
    }
}
