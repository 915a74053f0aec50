#pragma once

#include "pipeline/ChannelEngine.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace brevonix::inference { class ModelRunner; }

namespace brevonix::pipeline
{
    /** The streaming-model path of the engine host: one channel engine for
        each of the first two channels, their networks run together on the
        process's shared sessions. Built on the preparing thread, run on the
        audio thread. */
    class StreamingEngines
    {
    public:
        StreamingEngines();
        ~StreamingEngines();
        StreamingEngines (const StreamingEngines&) = delete;
        StreamingEngines& operator= (const StreamingEngines&) = delete;

        static constexpr int engineCount = 2;

        /** Loads the runtime (once per process) and builds both engines from the three network files
            (UTF-8 paths). On failure no engine is left and the result is
            false. Never throws. */
        bool create (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath);

        /** Installs ready-made engines (tests drive the path with stand-in networks). */
        void adopt (std::vector<std::unique_ptr<ChannelEngine>> readyEngines);

        bool isBuilt() const noexcept { return ! engines.empty(); }
        int size() const noexcept { return (int) engines.size(); }
        ChannelEngine& engine (int index) noexcept { return *engines[(size_t) index]; }

        /** Runs every whole 480-sample frame of the first two channels in
            place. A frame whose network run fails comes out silent on that
            channel and every engine is reset before the next block; nothing
            is thrown. */
        void process (float* const* channelData, int channels, int samples,
                      float strength, float voiceProtect, bool resetFirst) noexcept;

        /** Returns every engine to its initial state at once (only while no
            audio runs: the preparing thread). */
        void resetNow() noexcept { resetAll(); }

        /** Frames lost to runtime errors since construction (for tests). */
        int failedFrames() const noexcept { return failedFrameCount.load (std::memory_order_relaxed); }

    private:
        void resetAll() noexcept;
        bool begin (int channel, float* frame, inference::StreamFrame& request) noexcept;
        void loseFrame (float* frame) noexcept;

        std::vector<std::unique_ptr<ChannelEngine>> engines;
        // The runner both engines' networks share (null for adopted engines):
        // when both channels reach the network step in the same hop, one
        // pass of the networks serves the two.
        std::shared_ptr<inference::ModelRunner> pairedRunner;
        bool resetBeforeNextBlock = false;
        std::atomic<int> failedFrameCount { 0 };
    };
}
