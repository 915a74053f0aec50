/*
 * Measures how closely a processed signal matches a reference, allowing for a fixed latency in the
 * processed signal and limited to a chosen range of samples.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace brevonix::pipeline::testing
{
    /** Scale-invariant signal-to-distortion ratio in dB of estimate[i + delay]
        against reference[i], over reference samples [from, to). */
    inline double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate,
                         size_t delay, size_t from = 0, size_t to = (size_t) -1)
    {
        /* Clamps the end so neither vector is read past its end. With delay 2400 and an estimate
           of 2000 samples, `to` becomes 0 and both loops are skipped. */
        to = std::min ({ to, reference.size(), estimate.size() > delay ? estimate.size() - delay : 0 });
        double rr = 0, re = 0;
        for (size_t i = from; i < to; ++i)
        {
            rr += (double) reference[i] * reference[i];
            re += (double) reference[i] * estimate[i + delay];
        }
        /* alpha is the least-squares gain that best scales the reference onto the estimate. The
           floor turns an all-silent reference into alpha 0 instead of a division by zero. */
        const double alpha = re / std::max (rr, 1e-20);
        double target = 0, noise = 0;
        for (size_t i = from; i < to; ++i)
        {
            const double t = alpha * reference[i];
            const double e = estimate[i + delay] - t;
            target += t * t;
            noise += e * e;
        }
        /* Both floors keep the result finite. An exact match has noise 0 and gives a large finite
           value, not infinity. An empty range gives 1e-20/1e-20, which is 0 dB. */
        return 10.0 * std::log10 (std::max (target, 1e-20) / std::max (noise, 1e-20));
    }
}
