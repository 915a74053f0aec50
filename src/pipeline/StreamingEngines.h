#pragma once

#include "inference/StreamRequests.h"
#include "pipeline/ChannelEngine.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace brevonix::inference
{
    class InferenceService;
    class ModelRunner;
}

namespace brevonix::pipeline
{
    /** The streaming-model path of the engine host: one channel engine for
        each of the first two channels. Built on the preparing thread, run on
        the audio thread.

        While offloading (real-time use), the networks of a hop do not run on
        the audio thread: the hop's request goes to the process's inference
        worker, which runs the requests of every channel of every instance
        together, and its result is collected two hops later, when the engine
        first needs it. A result the worker has not taken by then is run
        right there, and so is one the worker is still running (its result is
        then dropped): the output is the same whatever the timing, and the
        audio thread does not wait for a worker's run. Not
        offloading (offline rendering, or no worker), both channels'
        networks run in one pass on the calling thread as each hop is made. */
    class StreamingEngines
    {
    public:
        StreamingEngines();
        ~StreamingEngines();
        StreamingEngines (const StreamingEngines&) = delete;
        StreamingEngines& operator= (const StreamingEngines&) = delete;

        static constexpr int engineCount = 2;

        /** Loads the runtime (once per process) and builds both engines from the three network files
            (UTF-8 paths), registered with the process's inference worker.
            On failure no engine is left and the result is false. Never throws. */
        bool create (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath);

        /** Installs ready-made engines (tests drive the path with stand-in
            networks), registered with the worker as create does. */
        void adopt (std::vector<std::unique_ptr<ChannelEngine>> readyEngines);

        bool isBuilt() const noexcept { return ! engines.empty(); }
        int size() const noexcept { return (int) engines.size(); }
        ChannelEngine& engine (int index) noexcept { return *engines[(size_t) index]; }

        /** Runs every whole 480-sample frame of the first two channels in
            place. A frame whose networks fail comes out silent on that
            channel, whose engine starts afresh at once; nothing is thrown. */
        void process (float* const* channelData, int channels, int samples,
                      float strength, float voiceProtect, bool resetFirst) noexcept;

        /** Whether the networks go to the inference worker (read at every
            block; the host sets it from its real-time state). */
        std::atomic<bool> offloading { true };

        /** Returns every engine to its initial state at once (only while no
            audio runs: the preparing thread). */
        void resetNow() noexcept { resetAll(); }

        /** Frames lost to runtime errors since construction (for tests). */
        int failedFrames() const noexcept { return failedFrameCount.load (std::memory_order_relaxed); }

        /** Network requests the audio thread ran itself because the worker
            had not taken them in time / results it waited for (for tests and
            benchmarks). */
        std::int64_t requestsTakenBack() const noexcept;
        std::int64_t resultsLate() const noexcept;
        /** Requests the audio thread ran itself while the worker was still
            running them (the worker's results dropped). */
        std::int64_t requestsTakenOver() const noexcept;

        /** The worker serving these engines; null when not registered. */
        inference::InferenceService* inferenceService() const noexcept { return registered ? service.get() : nullptr; }

    private:
        struct Channel
        {
            std::unique_ptr<inference::StreamRequests> requests;
            std::array<inference::StreamRequests::Ticket, ChannelEngine::ringSize> tickets {};
            std::uint32_t resetsSeen = 0;
        };

        void install (std::vector<std::unique_ptr<ChannelEngine>> readyEngines, std::shared_ptr<inference::ModelRunner> runner);
        void release() noexcept;
        void resetAll() noexcept;
        void followResets (int channel) noexcept;
        bool runPairNow (inference::StreamRequests& a, inference::StreamRequests& b) noexcept;
        void loseFrame (int channel, float* frame) noexcept;

        std::vector<std::unique_ptr<ChannelEngine>> engines;
        std::array<Channel, engineCount> channels;
        // The runner both engines' networks share (null for adopted engines):
        // when both channels' requests run on this thread in the same hop,
        // one pass of the networks serves the two.
        std::shared_ptr<inference::ModelRunner> pairedRunner;
        std::shared_ptr<inference::InferenceService> service;
        bool registered = false;
        std::atomic<int> failedFrameCount { 0 };
    };
}
