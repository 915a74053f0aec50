/*
 * Checks, for three parameter routes, that non-finite input samples never show up in the
 * processor's output. Each case builds a three-channel harness and sets mode and bypass before
 * prepare. It then feeds a 48000-sample sine carrying a 100-sample run of NaN and infinities, and
 * scans every output channel for the first non-finite value.
 */
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace brevonix;
using namespace brevonix::test;

namespace
{
    // NaN and infinity in the input must not reach the host on any path: the
    // delay that stands in for a missing library, the plug-in's own bypass,
    // or channels the plug-in does not process.
    struct Route
    {
        const char* name;
        int mode;
        float bypass;
    };

    class NonFiniteInput : public ::testing::TestWithParam<Route> {};

    TEST_P (NonFiniteInput, NeverLeavesTheProcessor)
    {
        const auto& route = GetParam();
        ProcessorHarness h (3);
        h.setParameter (paramIds::mode, (float) route.mode);
        h.setParameter (paramIds::bypass, route.bypass);
        h.prepare (48000.0, 256);
        // Each route expects no live engine set after prepare; with one, the cases would not
        // exercise the paths they are named for.
        ASSERT_FALSE (h.processor->engineHost.hasLiveSet()) << "the test binary has no library beside it";

        std::vector<float> x (48000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = 0.25f * std::sin (0.01f * (float) i);
        const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity() };
        // Samples 5000 to 5099 cycle through NaN, +infinity and -infinity.
        for (size_t i = 0; i < 100; ++i)
            x[5000 + i] = bad[i % 3];

        const auto y = h.run ({ x, x, x }, 256);
        for (size_t c = 0; c < y.size(); ++c)
        {
            const auto firstBad = std::find_if (y[c].begin(), y[c].end(), [] (float v) { return ! std::isfinite (v); });
            // On failure, the message gives the offset of the first non-finite sample, or the
            // channel length if none was found.
            EXPECT_EQ (firstBad, y[c].end()) << route.name << ", channel " << c << ", sample " << (firstBad - y[c].begin());
        }
    }

    INSTANTIATE_TEST_SUITE_P (Routes, NonFiniteInput, ::testing::Values (
        Route { "NarrationWithoutLibrary", 0, 0.0f },
        Route { "VocalWithoutEngines", 1, 0.0f },
        Route { "Bypassed", 0, 1.0f }),
        [] (const auto& info) { return std::string (info.param.name); });
}
