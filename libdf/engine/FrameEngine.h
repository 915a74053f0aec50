#pragma once

#include "NetworkWeights.h"
#include "StreamState.h"

namespace brevonix::df::engine
{
    /** One frame's inputs and outputs for one stream. */
    struct FrameIo
    {
        const float* erbFeatures = nullptr;       // 32
        const float* complexFeatures = nullptr;   // 96 real parts, then 96 imaginary parts
        float* gainsOut = nullptr;                // 32
        float* coefsOut = nullptr;                // 960: bin k, tap j: real at 10k + 2j, imaginary at 10k + 2j + 1
    };

    /** The per-frame pass of the three networks (encoder, ERB decoder,
        deep-filter decoder) over one or more streams. Up to maxStreams go
        through one pass that reads every weight once; more are taken that
        many at a time. Allocates nothing, takes no lock, makes no OS call. */
    class FrameEngine
    {
    public:
        /** One frame of each stream: the outputs belong to the frame two
            steps back. succeeded[i] false: an output or a hidden state came
            out non-finite; the stream's hidden states have then not
            advanced and its outputs are not written (the caller should
            reset it). */
        static void run (const NetworkWeights& weights, StreamState* const* streams, int count, const FrameIo* frames,
                         bool* succeeded) noexcept;

        /** The steps of the next frame that depend only on what the frames
            before it left (each GRU's recurrent product, the c0 pathway's
            older taps); a frame does those not done ahead itself. */
        static constexpr int aheadStepCount = shapes::gruCount + 1;

        /** Does the next step of the next frame ahead of time, so the frame
            itself carries less; once all are done, does nothing. Call it
            once per spare block: spread over several calls, the work fits
            in small blocks. The last step also brings the frame's own
            matrices near the core. Changes no result. */
        static void prepare (const NetworkWeights& weights, StreamState* const* streams, int count) noexcept;

    private:
        static void runGroup (const NetworkWeights& w, StreamState* const* s, int n, const FrameIo* frames, bool* succeeded) noexcept;
        /** One step ahead for the streams furthest behind; false when all
            steps were done. */
        static bool prepareGroup (const NetworkWeights& w, StreamState* const* s, int n, bool warm) noexcept;
    };
}
