#pragma once

#include "host/FrameStream.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace brevonix
{
    /** The plug-in's side of the frame stream: host buffers in and out, and
        the latency-aligned dry signal for the bypass crossfade. */
    class StreamAdapter
    {
    public:
        static constexpr int frameLength = FrameStream::frameLength;
        static constexpr double engineRate = FrameStream::engineRate;
        static constexpr int libraryLatencyBase = FrameStream::libraryLatencyBase;
        static constexpr int streamingLatencyBase = FrameStream::streamingLatencyBase;
        static constexpr double lowestRate = FrameStream::lowestRate;
        static constexpr double highestRate = FrameStream::highestRate;

        explicit StreamAdapter (FrameEngine& engine);

        /** Rebuilds queues, converters and the delay line for the host rate,
            block size and channel count (the delay line keeps every channel
            in time, not only the two that are processed). */
        void prepare (double sampleRate, int maximumBlockSize, int channels = 2);

        /** Back to the state prepare left (queues primed, converters and delay
            line cleared), without allocating. */
        void reset() noexcept;

        /** Latency in host samples of the path that mode selects. */
        int latencyFor (int mode) const { return stream.latencyFor (mode); }
        /** Latency in host samples for a 48 kHz base latency. */
        int latencyForBase (int base48k) const { return stream.latencyForBase (base48k); }

        /** Writes the first channels into the delay line and reads them back `latency` samples late. */
        void makeDrySignal (const juce::AudioBuffer<float>& buffer, int channels, int latency);
        const juce::AudioBuffer<float>& getDryBuffer() const noexcept { return dryBuffer; }

        /** Replaces the first channels of the buffer by the processed signal. */
        void process (juce::AudioBuffer<float>& buffer, int channels) noexcept;

        double getHostSampleRate() const noexcept { return stream.getHostSampleRate(); }
        bool isResampling() const noexcept { return stream.isResampling(); }
        int getHostFrameLength() const noexcept { return stream.getHostFrameLength(); }
        int getDelayLineLength() const noexcept { return delayLine.getNumSamples(); }
        int getDelayLineChannels() const noexcept { return delayLine.getNumChannels(); }

    private:
        FrameStream stream;

        juce::AudioBuffer<float> dryBuffer;
        juce::AudioBuffer<float> delayLine;
        int delayWritePosition = 0;
    };
}
