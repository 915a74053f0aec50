#pragma once

#include <algorithm>

namespace brevonix::df::engine
{
    // tanh as a 13/6 rational function on [-7.9, 7.9] (beyond it tanh is ±1
    // in float32): a few ulp from std::tanh, and the same polynomial the
    // vector kernels evaluate, so every variant agrees closely.
    namespace tanhCoefficients
    {
        constexpr float clamp = 7.90531110763549805f;
        constexpr float a1 = 4.89352455891786e-03f, a3 = 6.37261928875436e-04f, a5 = 1.48572235717979e-05f,
                        a7 = 5.12229709037114e-08f, a9 = -8.60467152213735e-11f, a11 = 2.00018790482477e-13f,
                        a13 = -2.76076847742355e-16f;
        constexpr float b0 = 4.89352518554385e-03f, b2 = 2.26843463243900e-03f, b4 = 1.18534705686654e-04f,
                        b6 = 1.19825839466702e-06f;
    }

    inline float fastTanh (float x) noexcept
    {
        using namespace tanhCoefficients;
        x = std::clamp (x, -clamp, clamp);
        const float x2 = x * x;
        float p = a13;
        p = p * x2 + a11;
        p = p * x2 + a9;
        p = p * x2 + a7;
        p = p * x2 + a5;
        p = p * x2 + a3;
        p = p * x2 + a1;
        p = p * x;
        float q = b6;
        q = q * x2 + b4;
        q = q * x2 + b2;
        q = q * x2 + b0;
        return p / q;
    }

    inline float fastSigmoid (float x) noexcept
    {
        return 0.5f + 0.5f * fastTanh (0.5f * x);
    }
}
