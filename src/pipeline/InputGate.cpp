/*
 * Cleans each hop's samples and counts consecutive quiet hops, turning them into process, rest or
 * restart.
 */
#include "pipeline/InputGate.h"

#include <cmath>

namespace brevonix::pipeline
{
    InputGate::Step InputGate::admit (const float* in, float* clean, int n) noexcept
    {
        float sumOfSquares = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float x = in[i];
            const float y = std::isfinite (x) && std::fabs (x) <= largestSample ? x : 0.0f;
            clean[i] = y;
            sumOfSquares += y * y;
        }

        // Comparing against the threshold times n avoids a division. For n = 480 the threshold is
        // 4.8e−6.
        const bool quiet = sumOfSquares < quietMeanSquare * (float) n;
        const bool wasResting = isResting();

        if (quiet)
        {
            // The count stops at 9 once resting, so hops 1 … 8 are processed and the rest begins
            // at the 9th.
            if (! wasResting)
                ++quietFrames;
            return isResting() ? Step::rest : Step::process;
        }

        quietFrames = 0;
        if (! wasResting)
            return Step::process;

        // The count is already 0. The caller resets the channel.
        ++restartCount;
        return Step::restart;
    }
}
