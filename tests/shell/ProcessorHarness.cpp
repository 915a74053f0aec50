/*
 * Drives a BrevonixProcessor the way a host would in tests. The constructor picks the bus layout,
 * prepare sets rate and block size, and setParameter converts plain values to the normalised
 * range. run cuts whole per-channel signals into blocks and stitches the processed blocks back
 * together. Free helpers build an impulse or a linear ramp and find the sample with the largest
 * magnitude.
 */
#include "ProcessorHarness.h"

#include <cmath>

namespace brevonix::test
{
    ProcessorHarness::ProcessorHarness (int channels) : processor (std::make_unique<BrevonixProcessor>()), numChannels (channels)
    {
        // Two channels keep the processor's default layout; any other count replaces both input
        // and output with the canonical set for that count, as with 3 in the non-finite test.
        if (channels != 2)
        {
            const auto set = juce::AudioChannelSet::canonicalChannelSet (channels);
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            processor->setBusesLayout (layout);
        }
    }

    void ProcessorHarness::prepare (double sampleRate, int blockSize)
    {
        // Storing rate and block size first means getSampleRate and getBlockSize already report
        // them during prepareToPlay.
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
    }

    void ProcessorHarness::setParameter (const char* id, float plainValue)
    {
        auto* p = processor->parameters.getParameter (id);
        // plainValue is in the parameter's own units, e.g. 12.5 for strength, and is converted to
        // 0..1 here; id must name an existing parameter.
        p->setValueNotifyingHost (p->convertTo0to1 (plainValue));
    }

    std::vector<std::vector<float>> ProcessorHarness::run (const std::vector<std::vector<float>>& input, int blockSize)
    {
        const int channels = (int) input.size();
        // Every channel is taken to be as long as the first, so input must hold at least one
        // channel.
        const int length = (int) input[0].size();
        std::vector<std::vector<float>> output ((size_t) channels, std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < length; pos += blockSize)
        {
            // The last block may be shorter: a length of 1000 with blockSize 256 gives blocks of
            // 256, 256, 256 and 232.
            const int n = std::min (blockSize, length - pos);
            // With avoidReallocating set, the buffer shrinks for the final partial block without
            // freeing its storage.
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, input[(size_t) c].data() + pos, n);
            processor->processBlock (buffer, midi);
            for (int c = 0; c < channels; ++c)
                std::copy_n (buffer.getReadPointer (c), n, output[(size_t) c].data() + pos);
        }
        return output;
    }

    std::vector<float> impulse (int length, int position)
    {
        std::vector<float> x ((size_t) length, 0.0f);
        // position must lie in 0..length-1.
        x[(size_t) position] = 1.0f;
        return x;
    }

    std::vector<float> ramp (int length, float step)
    {
        std::vector<float> x ((size_t) length);
        for (int i = 0; i < length; ++i)
            x[(size_t) i] = (float) i * step;
        return x;
    }

    int peakIndex (const std::vector<float>& signal)
    {
        int best = 0;
        for (int i = 1; i < (int) signal.size(); ++i)
            if (std::abs (signal[(size_t) i]) > std::abs (signal[(size_t) best]))
                best = i;
        return best;
    }
}
