/*
 * Two steps applied after the band gains: a five-tap complex filter on the low bins, then a mix
 * back of the unprocessed spectrum whose share follows from the strength.
 */
#include "pipeline/Enhancement.h"

#include <cmath>

namespace brevonix::pipeline
{
    void applyDeepFilterTaps (const Complex* const taps[dfOrder], const float* coefs, Complex* out) noexcept
    {
        for (int k = 0; k < numDfBins; ++k)
        {
            // Each bin holds 10 floats: 5 taps, each a real and an imaginary part.
            const float* c = coefs + 2 * dfOrder * k;
            float re = 0.0f, im = 0.0f;
            for (int t = 0; t < dfOrder; ++t)
            {
                const float a = taps[t][k].real(), b = taps[t][k].imag();
                const float p = c[2 * t], q = c[2 * t + 1];
                // Complex product (a + ib)(p + iq).
                re += a * p - b * q;
                im += a * q + b * p;
            }
            out[k] = Complex (re, im);
        }
    }

    float attenuationMixFactor (float strength) noexcept
    {
        const float limitDb = strength * 100.0f;
        if (limitDb >= 100.0f)
            return 0.0f;
        // For example, strength 0.2 gives 20 dB and m = 10^−1 = 0.1, keeping 90 % of the filtered
        // spectrum. A negative strength mixes fully.
        if (! (limitDb >= 0.01f))   // also NaN: pass the input through
            return 1.0f;
        return std::pow (10.0f, -limitDb / 20.0f);
    }

    void mixUnprocessed (Complex* out, const Complex* unprocessed, float m) noexcept
    {
        // m = 0 returns with out untouched.
        if (m == 0.0f)
            return;
        if (m == 1.0f)
        {
            // Exactly the unprocessed spectrum, whatever the filtered one holds.
            for (int k = 0; k < numBins; ++k)
                out[k] = unprocessed[k];
            return;
        }
        const float keepShare = 1.0f - m;
        for (int k = 0; k < numBins; ++k)
            out[k] = Complex (keepShare * out[k].real() + m * unprocessed[k].real(),
                              keepShare * out[k].imag() + m * unprocessed[k].imag());
    }
}
