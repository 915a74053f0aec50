#pragma once

#include <complex>

// The engine frame shared by the whole pipeline: 48 kHz, 10 ms hops, a
// 960-point transform with 481 bins, 32 ERB bands and a 96-bin deep filter.
namespace brevonix::pipeline
{
    using Complex = std::complex<float>;

    constexpr int engineSampleRate = 48000;
    constexpr int hopSize          = 480;
    constexpr int fftSize          = 960;
    constexpr int numBins          = fftSize / 2 + 1;        // 481
    constexpr int numErbBands      = 32;
    constexpr int numDfBins        = 96;
    constexpr int dfOrder          = 5;
    constexpr int coefsPerFrame    = numDfBins * dfOrder * 2; // 960

    /** Frames between a hop going in and its processed spectrum coming out
        of synthesis; the output is delayed by one more hop of overlap-add. */
    constexpr int engineFrameDelay  = 4;
    constexpr int engineSampleDelay = (engineFrameDelay + 1) * hopSize; // 2400
}
