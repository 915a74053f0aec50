/*
 * Checks FrameDsp's ERB band layout and its two running normalisation states: the ERB level state
 * in dB, and the unit magnitude state for the complex features of the lower numDfBins bins. Each
 * state starts on a straight line between fixed end values. Each frame updates it as 0.99 of the
 * old value plus (1 − 0.99) of the new measurement. The tests cover the all-zero first frame,
 * convergence on a steady spectrum, and the guard against dividing by a zero state under
 * flush-to-zero. They also check that ChannelEngine advances the states from frame 0 and restores
 * them on resetState.
 */
#include "TestNetworks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <xmmintrin.h>
#include <numeric>

namespace brevonix::pipeline::testing
{
    TEST (ErbBandLayout, MatchesTheModelsBandTable)
    {
        // The 32 widths sum to 481 bins, and the first 31 sum to 414, where the last band starts.
        const ErbBandWidths expected { 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7, 7, 8,
                                       10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67 };
        const auto widths = computeErbBandWidths();
        EXPECT_EQ (widths, expected);
        EXPECT_EQ (std::accumulate (widths.begin(), widths.end(), 0), numBins);
        EXPECT_EQ (std::accumulate (widths.begin(), widths.end() - 1, 0), 414) << "band 31 starts at bin 414";
        EXPECT_EQ (FrameDsp().bandWidths(), expected);
    }

    TEST (FeatureNormalisation, StartsOnItsInitialLines)
    {
        FrameDsp dsp;
        const auto& s = dsp.erbNormalisation();
        const auto& u = dsp.unitNormalisation();
        EXPECT_FLOAT_EQ (s.front(), -60.0f);
        EXPECT_FLOAT_EQ (s.back(), -90.0f);
        // The ERB state runs linearly from −60 to −90 over 32 bands, a step of 30/31, so band 15
        // is −60 − 15·30/31.
        EXPECT_FLOAT_EQ (s[15], -60.0f - 450.0f / 31.0f);
        EXPECT_FLOAT_EQ (u.front(), 0.001f);
        EXPECT_FLOAT_EQ (u.back(), 0.0001f);
        // The unit state runs linearly from 0.001 to 0.0001 over 96 bins, so bin 50 is 0.001 −
        // 50·0.0009/95.
        EXPECT_FLOAT_EQ (u[50], 0.001f - 0.045f / 95.0f);
    }

    TEST (FeatureNormalisation, AllZeroFirstFrame)
    {
        FrameDsp dsp;
        const auto initialS = dsp.erbNormalisation();
        const auto initialU = dsp.unitNormalisation();
        std::array<Complex, numBins> spectrum {};
        std::array<float, numErbBands> erb {};
        std::array<Complex, numDfBins> unit {};
        dsp.computeErbFeatures (spectrum.data(), erb.data());
        dsp.computeComplexFeatures (spectrum.data(), unit.data());

        // 1 − 0.99 in float is 0.0099999905, not 0.01, so the expected values use the same float
        // arithmetic as the code.
        const float mix = 1.0f - 0.99f;
        EXPECT_EQ (mix, 0.0099999905f);
        for (int b = 0; b < numErbBands; ++b)
        {
            // A silent band reads as −100 dB, and the feature is the level above the updated
            // state, divided by 40.
            const float s = -100.0f * mix + initialS[(size_t) b] * 0.99f;
            EXPECT_FLOAT_EQ (dsp.erbNormalisation()[(size_t) b], s) << "band " << b;
            EXPECT_FLOAT_EQ (erb[(size_t) b], (-100.0f - s) / 40.0f) << "band " << b;
        }
        for (int k = 0; k < numDfBins; ++k)
        {
            EXPECT_EQ (unit[(size_t) k], Complex (0.0f, 0.0f));
            // A zero spectrum contributes no magnitude, so the unit state only decays by 0.99.
            EXPECT_FLOAT_EQ (dsp.unitNormalisation()[(size_t) k], 0.99f * initialU[(size_t) k]);
        }
    }

    TEST (FeatureNormalisation, ConstantUnitSpectrumTendsToUnitMagnitudeKeepingPhase)
    {
        FrameDsp dsp;
        std::array<Complex, numBins> spectrum {};
        for (int k = 0; k < numDfBins; ++k)
            spectrum[(size_t) k] = std::polar (1.0f, 0.05f * (float) k);
        std::array<Complex, numDfBins> unit {};
        // After 2000 frames the initial state has shrunk by 0.99^2000 ≈ 2e-9, so the state is 1 to
        // within the tolerance, and features have unit magnitude with their phase kept.
        for (int frame = 0; frame < 2000; ++frame)
            dsp.computeComplexFeatures (spectrum.data(), unit.data());
        for (int k = 0; k < numDfBins; ++k)
        {
            EXPECT_NEAR (dsp.unitNormalisation()[(size_t) k], 1.0f, 1e-4f);
            EXPECT_NEAR (std::abs (unit[(size_t) k]), 1.0f, 1e-4f);
            EXPECT_NEAR (std::arg (unit[(size_t) k]), std::arg (spectrum[(size_t) k]), 1e-5f);
        }
    }

    // Hosts run plug-ins with denormals flushed to zero. Fed zeros for
    // minutes, the unit normalisation decays into the denormal range, is
    // flushed to 0, and an unguarded 0 / √0 would hand the networks NaN.
    TEST (FeatureNormalisation, MinutesOfZerosUnderFlushToZeroKeepTheFeaturesFinite)
    {
        const auto savedCsr = _mm_getcsr();
        // 0x8000 sets flush-to-zero and 0x0040 sets denormals-are-zero in MXCSR. The old value is
        // restored before any check runs.
        _mm_setcsr (savedCsr | 0x8040);   // flush-to-zero and denormals-are-zero

        FrameDsp dsp;
        std::array<Complex, numBins> silent {};
        std::array<Complex, numDfBins> unit {};
        // Starting at 0.001 and decaying by 0.99 per hop, the state falls below the smallest
        // normal float after about 8000 hops, so 12000 hops take it to 0.
        for (int frame = 0; frame < 12000; ++frame)   // two minutes of hops
            dsp.computeComplexFeatures (silent.data(), unit.data());
        const bool flushedToZero = dsp.unitNormalisation()[0] == 0.0f;
        const bool finite = std::all_of (unit.begin(), unit.end(), [] (Complex v) { return std::isfinite (v.real()) && std::isfinite (v.imag()); });

        std::array<Complex, numBins> faint {};
        // A faint non-zero bin, arriving after the state has hit 0, must still give finite
        // features. Bin 0, being silent, must stay exactly 0.
        faint[3] = Complex (1.0e-20f, -1.0e-20f);
        dsp.computeComplexFeatures (faint.data(), unit.data());
        const bool faintFinite = std::all_of (unit.begin(), unit.end(), [] (Complex v) { return std::isfinite (v.real()) && std::isfinite (v.imag()); });

        _mm_setcsr (savedCsr);
        EXPECT_TRUE (flushedToZero) << "the state did reach 0";
        EXPECT_TRUE (finite);
        EXPECT_TRUE (faintFinite);
        EXPECT_EQ (unit[0], Complex (0.0f, 0.0f));
    }

    TEST (FeatureNormalisation, AdvancesBeforeTheNetworksStartAndResets)
    {
        auto engine = makeEngine<NeutralNetworks>();
        const auto initial = engine->frameDsp().erbNormalisation();
        std::vector<float> hop (hopSize, 0.25f);
        engine->processFrame (hop.data(), hop.data());
        EXPECT_NE (engine->frameDsp().erbNormalisation(), initial) << "frame 0 runs no network but advances the features";
        engine->resetState();
        EXPECT_EQ (engine->frameDsp().erbNormalisation(), initial);
        // resetState must restore both states: the ERB one to its starting line, and the unit one
        // to FrameDsp::initialUnitNormalisation().
        EXPECT_EQ (engine->frameDsp().unitNormalisation(), FrameDsp::initialUnitNormalisation());
    }
}
