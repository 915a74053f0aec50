#pragma once

#include <string>
#include <vector>

// Reading the shared test recordings and scoring the library's output.
namespace brevonix::dftest
{
    /** Samples of a mono 16-bit PCM WAV file, scaled to -1 … 1; empty on failure. */
    std::vector<float> readWav (const std::string& path);

    /** Scale-invariant signal-to-distortion ratio of estimate against reference, in dB. */
    double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate);

    /** The lag (0 … maxLag) at which y best matches x delayed: argmax Σ x[i]·y[i + lag]. */
    int bestLag (const std::vector<float>& x, const std::vector<float>& y, int maxLag);

    /** y without its first `lag` samples, cut to the length of x (or shorter). */
    std::vector<float> alignedTo (const std::vector<float>& x, const std::vector<float>& y, int lag);
}
