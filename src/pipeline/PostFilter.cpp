/*
 * Reshapes each mask gain in place with a sine-weighted ratio that pulls low gains down further
 * while a gain of 1 stays 1.
 */
#include "pipeline/PostFilter.h"

#include <algorithm>
#include <cmath>

namespace brevonix::pipeline
{
    void applyPostFilter (float* gains, int count, float beta) noexcept
    {
        // The negated comparison also returns for a NaN beta.
        if (! (beta > 0.0f))
            return;

        constexpr float halfPi = 1.57079632679489662f;
        constexpr float floor = 1e-12f;
        for (int i = 0; i < count; ++i)
        {
            const float g = gains[i];
            const float gSin = g * std::sin (halfPi * g);
            // The floor keeps a gain of 0 from dividing by zero; it then stays 0.
            const float ratio = g / std::max (gSin, floor);
            // Example, beta 0.05: g 0.5 gives gSin 0.354, ratio² 2 and (1.05·0.5)/1.1 ≈ 0.477; g
            // 0.1 gives ratio² ≈ 40.9 and about 0.035.
            gains[i] = (1.0f + beta) * g / (1.0f + beta * ratio * ratio);
        }
    }
}
