#pragma once

#include "ModelSessions.h"
#include "OrtApi.h"
#include "StreamingContract.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brevonix::inference
{
    /** One channel's run of the three per-frame networks (encoder, ERB-gain
        decoder, deep-filter decoder): its carried hidden states and input
        windows, over sessions it opens itself or shares with other runners.
        Driven by one thread at a time. */
    class ModelRunner
    {
    public:
        ModelRunner();
        ~ModelRunner();
        ModelRunner (const ModelRunner&) = delete;
        ModelRunner& operator= (const ModelRunner&) = delete;

        /** Opens the three sessions (1 intra-op thread, all graph
            optimisations) from model files, creates the memory description
            and zeroes the windows and states. False when a model is missing,
            unreadable, rejected by the runtime or not of the tensor contract;
            the runner then holds no session at all. The sessions are this
            runner's alone unless handed out through sharedSessions(). Requires
            a loaded runtime; a failure to create the memory description is
            thrown as Ort::Exception. */
        bool createSessions (const Ort::Env& environment,
                             const ORTCHAR_T* encPath, const ORTCHAR_T* erbDecPath, const ORTCHAR_T* dfDecPath);

        /** The same from model bytes in memory. */
        bool createSessions (const Ort::Env& environment, ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec);

        /** Runs on sessions opened elsewhere (and possibly used by other
            runners at the same time), with zeroed windows and states. Null
            leaves the runner without sessions and returns false. A failure
            to create the memory description is thrown as Ort::Exception. */
        bool attachSessions (std::shared_ptr<ModelSessions> sessions);

        /** The sessions this runner runs on; null without any. */
        const std::shared_ptr<ModelSessions>& sharedSessions() const noexcept { return sessions; }

        bool hasSessions() const noexcept;

        /** Zeroes the three input windows and the three hidden states. */
        void resetState();

        /** One frame: 32 ERB features and 192 complex features (96 real parts,
            then 96 imaginary parts) in; 32 gains and 960 deep-filter
            coefficients (bin k, tap j: real at 10k + 2j, imaginary at
            10k + 2j + 1) out. The outputs belong to the frame two steps back.
            A runtime failure is thrown as Ort::Exception; the windows may then
            have advanced but the hidden states have not. False when an
            output or a hidden state came out non-finite: the hidden states
            have then not advanced, the outputs are not written, and the
            caller should reset before the next frame. */
        bool runNetworks (const float* erbFeatures, const float* complexFeatures, float* gainsOut, float* coefsOut);

        /** The encoder's 256-wide embedding of the last run. */
        const float* embedding() const noexcept { return embeddingCopy.data(); }

        /** The encoder's local SNR estimate of the last run (never used to
            switch anything; kept for inspection). */
        float localSnr() const noexcept { return lsnr[0]; }

    private:
        void bindTensors();

        // Sessions first, so that destruction lets go of them last.
        std::shared_ptr<ModelSessions> sessions;
        Ort::MemoryInfo memoryInfo { nullptr };

        // Windows keep their oldest frame first.
        std::vector<float> erbWindow;     // feat_erb  [1,1,3,32]
        std::vector<float> specWindow;    // feat_spec [1,2,3,96]
        std::vector<float> c0Window;      // c0_win    [1,64,5,96]
        std::vector<float> encState;      // h_enc     [1,1,256]
        std::vector<float> erbState;      // h_erb     [2,1,256]
        std::vector<float> dfState;       // h_df      [2,1,256]

        // Output buffers the runtime writes into directly.
        std::vector<float> embeddingCopy; // emb [1,1,256]
        std::array<std::vector<float>, 4> skips;   // e0, e1, e2, e3
        std::vector<float> c0Frame;       // c0 [1,64,1,96]
        std::array<float, 1> lsnr {};
        std::vector<float> encStateOut, erbStateOut, dfStateOut;
        std::vector<float> gains, coefs;

        std::vector<Ort::Value> encoderIn, encoderOut, erbIn, erbOut, dfIn, dfOut;
    };
}
