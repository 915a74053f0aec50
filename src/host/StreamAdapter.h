#pragma once

#include "host/FrameEngine.h"
#include "host/Resampler.h"
#include "host/ResamplerKernel.h"
#include "host/SampleQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

namespace brevonix
{
    /** Turns host blocks of any size and rate into 480-sample 48 kHz frames for
        the engine host and back, with one frame of buffering; also produces the
        latency-aligned dry signal and computes the latency to report.

        At other rates than 48 kHz the conversion is band-limited both ways
        and continuous across frames; its delay is exact and part of the
        latency. A rate it cannot serve (not a number, not positive, far out
        of range) leaves the audio untouched, with no latency. */
    class StreamAdapter
    {
    public:
        static constexpr int frameLength = 480;
        static constexpr double engineRate = 48000.0;
        static constexpr int libraryLatencyBase = 1920;
        static constexpr int streamingLatencyBase = 2880;
        static constexpr double lowestRate = 1000.0;
        static constexpr double highestRate = 768000.0;

        explicit StreamAdapter (FrameEngine& engine);

        /** Rebuilds queues, converters and the delay line for the host rate,
            block size and channel count (the delay line keeps every channel
            in time, not only the two that are processed). */
        void prepare (double sampleRate, int maximumBlockSize, int channels = 2);

        /** Back to the state prepare left (queues primed, converters and delay
            line cleared), without allocating. */
        void reset() noexcept;

        /** Latency in host samples of the path that mode selects. */
        int latencyFor (int mode) const;
        /** Latency in host samples for a 48 kHz base latency. */
        int latencyForBase (int base48k) const;

        /** Writes the first channels into the delay line and reads them back `latency` samples late. */
        void makeDrySignal (const juce::AudioBuffer<float>& buffer, int channels, int latency);
        const juce::AudioBuffer<float>& getDryBuffer() const noexcept { return dryBuffer; }

        /** Replaces the first channels of the buffer by the processed signal. */
        void process (juce::AudioBuffer<float>& buffer, int channels) noexcept;

        double getHostSampleRate() const noexcept { return hostSampleRate; }
        bool isResampling() const noexcept { return needsResampling; }
        int getHostFrameLength() const noexcept { return hostFrameLength; }
        int getDelayLineLength() const noexcept { return delayLine.getNumSamples(); }
        int getDelayLineChannels() const noexcept { return delayLine.getNumChannels(); }

    private:
        void processDirect (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept;
        void processResampled (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept;
        void callEngine (std::array<float*, 2> frames, int channels) noexcept;
        void prepareConversion (int blockSize);

        FrameEngine& engine;

        double hostSampleRate = 48000.0;
        bool usableRate = true;
        bool needsResampling = false;
        int hostFrameLength = 441;

        // Time at both rates is counted in steps of 1 / timeUnit host samples;
        // one 48 kHz sample lasts hostStep of them. The adapter's own delay
        // (everything but the engine's) is ownDelay of them.
        std::int64_t timeUnit = 1, hostStep = 1, ownDelay = 0;
        int primedHostSamples = 0;   // silence the way out starts with, so it never runs dry

        ResamplerKernel kernel;
        std::array<Resampler, 2> toEngine, fromEngine;
        std::array<SampleQueue, 2> hostInputFifo, hostOutputFifo;
        std::array<std::array<float, frameLength>, 2> engineFrame {};
        std::vector<float> hostScratch;   // one frame's worth of host samples on the way out

        std::array<SampleQueue, 2> directInputFifo, directOutputFifo;
        std::array<std::array<float, frameLength>, 2> directFrame {};

        juce::AudioBuffer<float> dryBuffer;
        juce::AudioBuffer<float> delayLine;
        int delayWritePosition = 0;
    };
}
