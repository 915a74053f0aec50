#pragma once

#include "host/FrameEngine.h"
#include "host/Resampler.h"
#include "host/ResamplerKernel.h"
#include "host/SampleQueue.h"

#include <array>
#include <cstdint>
#include <vector>

namespace brevonix
{
    /** Turns host blocks of any size and rate into 480-sample 48 kHz frames for
        an engine and back, with one frame of buffering, and computes the
        latency that results. Free of any framework, so that hosts other than
        the plug-in's can drive the same conversion.

        At other rates than 48 kHz the conversion is band-limited both ways
        and continuous across frames; its delay is exact and part of the
        latency. A rate it cannot serve (not a number, not positive, far out
        of range) leaves the audio untouched, with no latency.

        Everything is sized in prepare; process allocates nothing as long as
        no block is longer than the one announced there. */
    class FrameStream
    {
    public:
        static constexpr int frameLength = 480;
        static constexpr double engineRate = 48000.0;
        static constexpr int libraryLatencyBase = 1920;
        static constexpr int streamingLatencyBase = 2880;
        static constexpr double lowestRate = 1000.0;
        static constexpr double highestRate = 768000.0;

        explicit FrameStream (FrameEngine& engine);

        /** Rebuilds queues and converters for the host rate and block size,
            and prepares the engine. */
        void prepare (double sampleRate, int maximumBlockSize);

        /** Back to the state prepare left (queues primed, converters
            cleared), without allocating. */
        void reset() noexcept;

        /** Latency in host samples of the path that mode selects. */
        int latencyFor (int mode) const;
        /** Latency in host samples for a 48 kHz base latency. */
        int latencyForBase (int base48k) const;

        /** Replaces n samples of the first channels (at most two) in place by
            the processed signal. */
        void process (float* const* channelData, int channels, int n) noexcept;

        double getHostSampleRate() const noexcept { return hostSampleRate; }
        bool isUsableRate() const noexcept { return usableRate; }
        bool isResampling() const noexcept { return needsResampling; }
        int getHostFrameLength() const noexcept { return hostFrameLength; }
        bool hasStreamingPath() const noexcept { return engine.hasStreamingPath(); }

    private:
        void processDirect (float* const* channelData, int channels, int n) noexcept;
        void processResampled (float* const* channelData, int channels, int n) noexcept;
        void callEngine (std::array<float*, 2> frames, int channels) noexcept;
        void prepareConversion (int blockSize);

        FrameEngine& engine;

        double hostSampleRate = 48000.0;
        bool usableRate = true;
        bool needsResampling = false;
        int hostFrameLength = 441;

        // Time at both rates is counted in steps of 1 / timeUnit host samples;
        // one 48 kHz sample lasts hostStep of them. The stream's own delay
        // (everything but the engine's) is ownDelay of them.
        std::int64_t timeUnit = 1, hostStep = 1, ownDelay = 0;
        int primedHostSamples = 0;   // silence the way out starts with, so it never runs dry

        ResamplerKernel kernel;
        std::array<Resampler, 2> toEngine, fromEngine;
        std::array<SampleQueue, 2> hostInputFifo, hostOutputFifo;
        std::array<SampleQueue, 2> engineInputFifo;    // the next frame, converted so far
        std::array<SampleQueue, 2> engineOutputFifo;   // processed frames not yet converted back
        std::array<std::array<float, frameLength>, 2> engineFrame {};
        std::vector<float> hostScratch;     // one frame's worth of host samples on the way out
        std::vector<float> engineScratch;   // one frame's worth of engine samples on the way in

        std::array<SampleQueue, 2> directInputFifo, directOutputFifo;
        std::array<std::array<float, frameLength>, 2> directFrame {};
    };
}
