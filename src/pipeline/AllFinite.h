#pragma once

#include <cstddef>

namespace brevonix::pipeline
{
    /** True when no value is NaN or infinite. x · 0 is 0 for every finite x
        and NaN otherwise, so one sum answers without a branch per value. */
    inline bool allFinite (const float* values, std::size_t n) noexcept
    {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i)
            sum += values[i] * 0.0f;
        return sum == 0.0f;
    }
}
