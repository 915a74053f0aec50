#pragma once

#include "host/FrameEngine.h"
#include "host/SampleQueue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace brevonix
{
    /** Turns host blocks of any size and rate into 480-sample 48 kHz frames for
        the engine host and back, with one frame of buffering; also produces the
        latency-aligned dry signal and computes the latency to report. */
    class StreamAdapter
    {
    public:
        static constexpr int frameLength = 480;
        static constexpr double engineRate = 48000.0;
        static constexpr int guardSamples = 8;
        static constexpr int libraryLatencyBase = 1920;
        static constexpr int streamingLatencyBase = 2880;

        explicit StreamAdapter (FrameEngine& engine);

        /** Rebuilds queues, interpolators and the delay line for the host rate and block size. */
        void prepare (double sampleRate, int maximumBlockSize);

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

    private:
        void processDirect (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept;
        void processResampled (juce::AudioBuffer<float>& buffer, int channels, int n) noexcept;
        void callEngine (std::array<float*, 2> frames, int channels) noexcept;

        FrameEngine& engine;

        double hostSampleRate = 48000.0;
        bool needsResampling = false;
        double outputRatio = 1.0;
        double inputRatio = 1.0;
        std::array<juce::LagrangeInterpolator, 2> inputResamplers;
        std::array<juce::LagrangeInterpolator, 2> outputResamplers;
        std::array<SampleQueue, 2> hostInputFifo, hostOutputFifo;
        std::array<std::vector<float>, 2> resampledFrame;   // 480 + guard samples at 48 kHz
        std::array<std::vector<float>, 2> hostFrameScratch;  // hostFrameLength + guard samples
        std::array<std::vector<float>, 2> hostOutputScratch; // hostFrameLength samples
        std::array<SampleQueue, 2> engineOutputFifo;         // processed 48 kHz samples the output interpolator has not taken yet
        std::array<std::vector<float>, 2> engineOutputScratch;
        bool wholeFramesPerFrame = false;                     // the host rate gives a whole number of samples per frame
        int hostFrameLength = 441;

        std::array<SampleQueue, 2> directInputFifo, directOutputFifo;
        std::array<std::array<float, frameLength>, 2> directFrame {};

        juce::AudioBuffer<float> dryBuffer;
        juce::AudioBuffer<float> delayLine;
        int delayWritePosition = 0;
    };
}
