#pragma once

#include "shell/BrevonixProcessor.h"

#include <vector>

namespace brevonix::test
{
    /** A processor prepared as a host would, fed with whole signals block by block. */
    struct ProcessorHarness
    {
        /** A processor with that many channels in and out (the default stereo layout, or the canonical one). */
        explicit ProcessorHarness (int channels = 2);

        void prepare (double sampleRate, int blockSize);
        void setParameter (const char* id, float plainValue);

        /** Processes the signal (one vector per channel) in blocks; returns the output. */
        std::vector<std::vector<float>> run (const std::vector<std::vector<float>>& input, int blockSize);

        std::unique_ptr<BrevonixProcessor> processor;
        int numChannels;
    };

    std::vector<float> impulse (int length, int position);
    std::vector<float> ramp (int length, float step);
    int peakIndex (const std::vector<float>& signal);
}
