#pragma once

#include <string>
#include <vector>

namespace brevonix::test
{
    /** Samples of the first channel of a 16-bit PCM or 32-bit float WAV file,
        scaled to [-1, 1]. Empty when the file is missing or not understood. */
    std::vector<float> readWavFirstChannel (const std::string& path, int* sampleRate = nullptr);
}
