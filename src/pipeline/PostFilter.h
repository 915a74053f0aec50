#pragma once

namespace brevonix::pipeline
{
    /** Perceptual post-filter on mask gains in 0 … 1: pushes gains that are
        already low further down and lifts the others slightly, so residual
        noise between voiced parts is suppressed harder. beta 0 leaves the
        gains unchanged; larger values strengthen the effect. */
    void applyPostFilter (float* gains, int count, float beta) noexcept;

    /** The post-filter strength for a VOICE PROTECT value in 0 … 1. */
    constexpr float postFilterBeta (float voiceProtect) noexcept { return (1.0f - voiceProtect) * 0.05f; }
}
