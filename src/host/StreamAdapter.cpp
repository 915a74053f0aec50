/*
 * Wraps the frame-engine stream and adds a per-channel ring delay that supplies a dry copy of the
 * input shifted by a given latency. prepare sizes the stream, the ring and the dry buffer for the
 * maximum block and the largest latency in use, then resets. makeDrySignal writes each block into
 * the ring and reads it back latency samples behind. process hands the same buffer's channels to
 * the stream in place.
 */
#include "host/StreamAdapter.h"

#include <algorithm>

namespace brevonix
{
    StreamAdapter::StreamAdapter (FrameEngine& frameEngine) : stream (frameEngine) {}

    void StreamAdapter::prepare (double sampleRate, int maximumBlockSize, int channels)
    {
        const int blockSize = std::max (1, maximumBlockSize);
        stream.prepare (sampleRate, maximumBlockSize);

        const int largestLatency = std::max (latencyForBase (libraryLatencyBase),
                                             latencyForBase (stream.hasStreamingPath() ? streamingLatencyBase
                                                                                       : libraryLatencyBase));
        // Keeps the ring longer than any latency read back, so the sample that far behind the
        // write has not been overwritten yet.
        const int delayLength = std::max (8192, blockSize + largestLatency + 1);
        const int delayChannels = std::max (2, channels);
        // Sized ahead so that makeDrySignal's resize, which asks not to reallocate, fits blocks up
        // to the prepared size.
        dryBuffer.setSize (delayChannels, blockSize + 64);
        delayLine.setSize (delayChannels, delayLength);
        reset();
    }

    void StreamAdapter::reset() noexcept
    {
        stream.reset();
        delayLine.clear();
        delayWritePosition = 0;
    }

    void StreamAdapter::makeDrySignal (const juce::AudioBuffer<float>& buffer, int channels, int latency)
    {
        const int n = buffer.getNumSamples();
        const int length = delayLine.getNumSamples();
        channels = std::min (channels, delayLine.getNumChannels());
        dryBuffer.setSize (std::max (2, delayLine.getNumChannels()), n, false, false, true);
        if (length == 0)
        {
            dryBuffer.clear();
            return;
        }

        for (int c = 0; c < channels; ++c)
        {
            const float* in = buffer.getReadPointer (c);
            float* ring = delayLine.getWritePointer (c);
            float* dry = dryBuffer.getWritePointer (c);
            int w = delayWritePosition;
            for (int i = 0; i < n; ++i)
            {
                ring[w] = in[i];
                // Writing first makes latency 0 return the current sample; e.g. length 8192, w 10,
                // latency 480 reads index 7722.
                int r = w - latency;
                while (r < 0)
                    r += length;
                if (r >= length)
                    r %= length;
                dry[i] = ring[r];
                if (++w == length)
                    w = 0;
            }
        }
        // The sum is formed in long long before the modulo so it cannot overflow int.
        delayWritePosition = (int) (((long long) delayWritePosition + n) % length);
    }

    void StreamAdapter::process (juce::AudioBuffer<float>& buffer, int channels) noexcept
    {
        stream.process (buffer.getArrayOfWritePointers(), channels, buffer.getNumSamples());
    }
}
