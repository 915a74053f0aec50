#include "host/StreamAdapter.h"

#include <cmath>

namespace brevonix
{
    StreamAdapter::StreamAdapter (FrameEngine& frameEngine) : engine (frameEngine) {}

    static void appendBlock (std::array<SampleQueue, 2>& queues, const juce::AudioBuffer<float>& buffer, int channels, int n)
    {
        for (int c = 0; c < channels; ++c)
            queues[(size_t) c].append (buffer.getReadPointer (c), n);
    }

    /** The block's output per channel; a queue that cannot fill it (only before
        the first prepare) leaves that channel silent. */
    static void takeBlock (std::array<SampleQueue, 2>& queues, juce::AudioBuffer<float>& buffer, int channels, int n) noexcept
    {
        for (int c = 0; c < channels; ++c)
        {
            auto& queue = queues[(size_t) c];
            if (queue.size() >= n)
                queue.pop (buffer.getWritePointer (c), n);
            else
                buffer.clear (c, 0, n);
        }
    }

    int StreamAdapter::latencyForBase (int base48k) const
    {
        if (! needsResampling)
            return base48k;
        const double ratio = hostSampleRate / engineRate;
        return (int) std::lround ((double) base48k * ratio + 2.0 + 2.0 * ratio);
    }

    int StreamAdapter::latencyFor (int mode) const
    {
        const bool streaming = mode == 1 && engine.hasStreamingPath();
        return latencyForBase (streaming ? streamingLatencyBase : libraryLatencyBase);
    }

    void StreamAdapter::prepare (double sampleRate, int maximumBlockSize)
    {
        const int blockSize = std::max (1, maximumBlockSize);

        hostSampleRate = sampleRate;
        needsResampling = std::abs (sampleRate - engineRate) > 0.5;
        outputRatio = engineRate / sampleRate;
        inputRatio = sampleRate / engineRate;

        if (needsResampling)
        {
            hostFrameLength = (int) std::lround (sampleRate * frameLength / engineRate);
            wholeFramesPerFrame = std::abs (sampleRate * frameLength / engineRate - hostFrameLength) < 1.0e-9;
            for (int c = 0; c < 2; ++c)
            {
                inputResamplers[(size_t) c].reset();
                outputResamplers[(size_t) c].reset();
                hostInputFifo[(size_t) c].reset (hostFrameLength + blockSize + 1);
                hostOutputFifo[(size_t) c].reset (2 * hostFrameLength + blockSize + 1);
                hostOutputFifo[(size_t) c].appendZeros (hostFrameLength);
                resampledFrame[(size_t) c].assign (frameLength + guardSamples, 0.0f);
                hostFrameScratch[(size_t) c].assign ((size_t) (hostFrameLength + guardSamples), 0.0f);
                hostOutputScratch[(size_t) c].assign ((size_t) hostFrameLength, 0.0f);
                engineOutputFifo[(size_t) c].reset (2 * frameLength + 2 * guardSamples);
                engineOutputScratch[(size_t) c].assign ((size_t) (2 * frameLength + 2 * guardSamples), 0.0f);
            }
        }

        engine.prepare (engineRate, maximumBlockSize, 2);

        for (int c = 0; c < 2; ++c)
        {
            directInputFifo[(size_t) c].reset (frameLength + blockSize + 1);
            directOutputFifo[(size_t) c].reset (2 * frameLength + blockSize + 1);
            directOutputFifo[(size_t) c].appendZeros (frameLength);
            directFrame[(size_t) c].fill (0.0f);
        }

        const int largestLatency = std::max (latencyForBase (libraryLatencyBase),
                                             latencyForBase (engine.hasStreamingPath() ? streamingLatencyBase
                                                                                       : libraryLatencyBase));
        const int delayLength = std::max (8192, blockSize + largestLatency + 1);
        dryBuffer.setSize (2, blockSize + 64);
        delayLine.setSize (2, delayLength);
        delayLine.clear();
        delayWritePosition = 0;
    }

    void StreamAdapter::makeDrySignal (const juce::AudioBuffer<float>& buffer, int channels, int latency)
    {
        const int n = buffer.getNumSamples();
        const int length = delayLine.getNumSamples();
        dryBuffer.setSize (2, n, false, false, true);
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
        delayWritePosition = (int) (((long long) delayWritePosition + n) % length);
    }

    void StreamAdapter::callEngine (std::array<float*, 2> frames, int channels) noexcept
    {
        if (channels < 2)
            frames[1] = nullptr;
        engine.processFrames (frames.data(), channels, frameLength);
    }

    void StreamAdapter::process (juce::AudioBuffer<float>& buffer, int channels) noexcept
    {
        channels = std::min (channels, 2);
        if (channels <= 0)
            return;
        if (needsResampling)
            processResampled (buffer, channels, buffer.getNumSamples());
        else
            processDirect (buffer, channels, buffer.getNumSamples());
    }

    void StreamAdapter::processDirect (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept
    {
        appendBlock (directInputFifo, buffer, channels, n);

        while (directInputFifo[0].size() >= frameLength)
        {
            for (int c = 0; c < channels; ++c)
                directInputFifo[(size_t) c].pop (directFrame[(size_t) c].data(), frameLength);

            callEngine ({ directFrame[0].data(), directFrame[1].data() }, channels);

            for (int c = 0; c < channels; ++c)
                directOutputFifo[(size_t) c].append (directFrame[(size_t) c].data(), frameLength);
        }

        takeBlock (directOutputFifo, buffer, channels, n);
    }

    void StreamAdapter::processResampled (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept
    {
        appendBlock (hostInputFifo, buffer, channels, n);

        // An interpolator that reads faster than it writes needs one sample of
        // look-ahead, so right after a reset it takes one sample less than a
        // frame. Where a frame is a whole number of samples at both rates, the
        // samples it did not take stay queued for the next frame; otherwise no
        // sample would be dropped and the audio would run one sample ahead of
        // the reported latency. At other rates whole frames are always taken,
        // which keeps input and output balanced.
        while (hostInputFifo[0].size() >= hostFrameLength)
        {
            for (int c = 0; c < channels; ++c)
            {
                auto& scratch = hostFrameScratch[(size_t) c];
                auto& queue = hostInputFifo[(size_t) c];
                std::copy_n (queue.data(), hostFrameLength, scratch.begin());
                std::fill (scratch.begin() + hostFrameLength, scratch.end(), scratch[(size_t) hostFrameLength - 1]);
                const int used = inputResamplers[(size_t) c].process (inputRatio, scratch.data(), resampledFrame[(size_t) c].data(), frameLength);
                queue.pop (nullptr, wholeFramesPerFrame ? std::min (used, hostFrameLength) : hostFrameLength);
            }

            callEngine ({ resampledFrame[0].data(), resampledFrame[1].data() }, channels);

            for (int c = 0; c < channels; ++c)
            {
                auto& pending = engineOutputFifo[(size_t) c];
                pending.append (resampledFrame[(size_t) c].data(), frameLength);
                auto& scratch = engineOutputScratch[(size_t) c];
                std::copy_n (pending.data(), pending.size(), scratch.begin());
                std::fill (scratch.begin() + pending.size(), scratch.end(), scratch[(size_t) pending.size() - 1]);
                const int used = outputResamplers[(size_t) c].process (outputRatio, scratch.data(), hostOutputScratch[(size_t) c].data(), hostFrameLength);
                pending.pop (nullptr, wholeFramesPerFrame ? std::min (used, pending.size()) : pending.size());
                hostOutputFifo[(size_t) c].append (hostOutputScratch[(size_t) c].data(), hostFrameLength);
            }
        }

        takeBlock (hostOutputFifo, buffer, channels, n);
    }
}
