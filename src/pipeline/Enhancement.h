#pragma once

#include "pipeline/FrameConstants.h"

namespace brevonix::pipeline
{
    /** Five-tap complex filter over bins 0 … 95: out[k] = Σ_t taps[t][k] · C[k][t],
        tap 0 the oldest frame. coefs holds bin k, tap t as real at 10k + 2t and
        imaginary at 10k + 2t + 1. Bins from 96 on are not touched. */
    void applyDeepFilterTaps (const Complex* const taps[dfOrder], const float* coefs, Complex* out) noexcept;

    /** Share of the unprocessed spectrum mixed back for a strength in 0 … 1,
        read as an attenuation limit of strength · 100 dB: 0 at full strength
        (no mixing), 1 below 0.0001. */
    float attenuationMixFactor (float strength) noexcept;

    /** out = (1 − m) · out + m · unprocessed over all 481 bins; m 0 leaves out as is. */
    void mixUnprocessed (Complex* out, const Complex* unprocessed, float m) noexcept;
}
