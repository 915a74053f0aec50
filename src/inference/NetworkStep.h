#pragma once

namespace brevonix::inference
{
    class ModelRunner;

    /** A stream of a runner, for runs of several streams in one pass. */
    struct RunnerStream
    {
        ModelRunner* runner = nullptr;
        int stream = 0;
    };

    /** The per-frame network step of one stream (audio channel): ERB and
        complex features of the current frame in, ERB gains and deep-filter
        coefficients of the frame two steps back out, with whatever state the
        networks carry between frames. May throw on a runtime failure. Run by
        one thread at a time. */
    class NetworkStep
    {
    public:
        virtual ~NetworkStep() = default;

        /** Back to the state before the first frame. */
        virtual void resetState() = 0;

        /** erbFeatures: 32; complexFeatures: 96 real parts then 96 imaginary
            parts; gainsOut: 32; coefsOut: 960 (bin k, tap t: real at
            10k + 2t, imaginary at 10k + 2t + 1). False when an output or a
            carried state came out non-finite: the outputs are then unusable
            and the caller resets the step. */
        virtual bool runNetworks (const float* erbFeatures, const float* complexFeatures,
                                  float* gainsOut, float* coefsOut) = 0;

        /** The runner stream this step runs on, when its frames may run in
            one pass with other streams of runners on the same sessions (see
            ModelRunner::runRunners); no runner otherwise. */
        virtual RunnerStream batchableStream() noexcept { return {}; }
    };
}
