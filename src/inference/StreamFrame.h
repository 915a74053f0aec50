#pragma once

namespace brevonix::inference
{
    /** One frame's inputs and outputs of the per-frame networks for one
        stream (audio channel). */
    struct StreamFrame
    {
        const float* erbFeatures = nullptr;       // 32
        const float* complexFeatures = nullptr;   // 96 real parts, then 96 imaginary parts
        float* gainsOut = nullptr;                // 32
        float* coefsOut = nullptr;                // 960: bin k, tap j: real at 10k + 2j, imaginary at 10k + 2j + 1
    };
}
