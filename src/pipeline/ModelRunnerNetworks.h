#pragma once

#include "pipeline/FrameNetworks.h"
#include "inference/ModelRunner.h"

namespace brevonix::pipeline
{
    /** The production network step: the three per-frame networks run by the
        inference runtime on the calling thread. */
    class ModelRunnerNetworks final : public FrameNetworks
    {
    public:
        inference::ModelRunner runner;

        void resetState() override { runner.resetState(); }

        bool runNetworks (const float* erbFeatures, const float* complexFeatures,
                          float* gainsOut, float* coefsOut) override
        {
            return runner.runNetworks (erbFeatures, complexFeatures, gainsOut, coefsOut);
        }
    };
}
