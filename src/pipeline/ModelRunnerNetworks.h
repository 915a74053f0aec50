#pragma once

#include "pipeline/FrameNetworks.h"
#include "inference/ModelRunner.h"

#include <memory>

namespace brevonix::pipeline
{
    /** The production network step: one stream of a runner whose three
        per-frame networks the inference runtime runs on the calling thread.
        Two channels' steps may share one two-stream runner, which can then
        run both frames in one pass (see StreamingEngines). */
    class ModelRunnerNetworks final : public FrameNetworks
    {
    public:
        /** A step with a single-stream runner of its own. */
        ModelRunnerNetworks() : ModelRunnerNetworks (std::make_shared<inference::ModelRunner>(), 0) {}

        ModelRunnerNetworks (std::shared_ptr<inference::ModelRunner> sharedRunner, int streamIndex)
            : owner (std::move (sharedRunner)), runner (*owner), stream (streamIndex)
        {
        }

        void resetState() override { runner.resetStream (stream); }

        bool runNetworks (const float* erbFeatures, const float* complexFeatures,
                          float* gainsOut, float* coefsOut) override
        {
            return runner.runStream (stream, { erbFeatures, complexFeatures, gainsOut, coefsOut });
        }

        inference::RunnerStream batchableStream() noexcept override { return { &runner, stream }; }

    private:
        std::shared_ptr<inference::ModelRunner> owner;

    public:
        inference::ModelRunner& runner;
        const int stream;
    };
}
