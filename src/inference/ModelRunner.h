#pragma once

#include "ModelSessions.h"
#include "NetworkStep.h"
#include "OrtApi.h"
#include "StreamFrame.h"
#include "StreamingContract.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brevonix::inference
{
    /** The run of the three per-frame networks (encoder, ERB-gain decoder,
        deep-filter decoder) for one or more streams (audio channels), each
        with its own carried hidden states and input windows, over sessions it
        opens itself or shares with other runners. Several streams can run in
        one pass of the networks, which reads the weights once for all; each
        stream's numbers are those it would get running alone, to the bit.
        Driven by one thread at a time (for one stream, see runRunners). */
    class ModelRunner
    {
    public:
        /** streams: 1 to ModelSessions::maxStreams (clamped). */
        explicit ModelRunner (int streams = 1);
        ~ModelRunner();
        ModelRunner (const ModelRunner&) = delete;
        ModelRunner& operator= (const ModelRunner&) = delete;

        int streams() const noexcept { return streamCount; }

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

        /** Zeroes the input windows and hidden states of every stream. */
        void resetState();

        /** Zeroes those of one stream. */
        void resetStream (int stream);

        /** One frame of stream 0: 32 ERB features and 192 complex features
            in; 32 gains and 960 deep-filter coefficients out. The outputs
            belong to the frame two steps back. A runtime failure is thrown as
            Ort::Exception; the windows may then have advanced but the hidden
            states have not. False when an output or a hidden state came out
            non-finite: the hidden states have then not advanced, the outputs
            are not written, and the caller should reset before the next
            frame. */
        bool runNetworks (const float* erbFeatures, const float* complexFeatures, float* gainsOut, float* coefsOut)
        {
            return runStream (0, { erbFeatures, complexFeatures, gainsOut, coefsOut });
        }

        /** The same for one stream alone. */
        bool runStream (int stream, const StreamFrame& frame);

        /** One frame of both streams in one pass (a two-stream runner only);
            succeeded[s] tells, per stream, what runNetworks' result does. A
            runtime failure is thrown for both. */
        void runBothStreams (const std::array<StreamFrame, 2>& frames, std::array<bool, 2>& succeeded);

        /** One frame of the first `count` streams in one pass; the sessions
            for that many streams must be open (ModelSessions::openStreamCounts). */
        void runFirstStreams (int count, const StreamFrame* frames, bool* succeeded);

        using StreamOf = RunnerStream;

        /** One frame of streams of other runners (on the same sessions) in one
            pass, through this runner's first `count` streams: their windows
            and states are copied in, run and copied back, so each ends as its
            own runStream would leave it. Touches nothing of those runners but
            the given streams' windows and states, so other streams of theirs
            may run elsewhere at the same time. A runtime failure is thrown
            and leaves every given stream untouched. */
        void runRunners (const StreamOf* members, int count, const StreamFrame* frames, bool* succeeded);

        /** runRunners in three steps, so that while the middle one goes on
            nothing of the members' runners is touched: the member's
            thread may then run the same frame itself. loadStream copies
            member's windows and states and the frame's features into this
            runner's stream `slot`; runLoaded runs the first `count` loaded
            streams on this runner's own buffers (a runtime failure is
            thrown); storeStream copies slot's new windows and states back
            and, when it succeeded, writes the frame's outputs. */
        void loadStream (int slot, const StreamOf& member, const StreamFrame& frame);
        void runLoaded (int count, bool* succeeded);
        void storeStream (int slot, const StreamOf& member, const StreamFrame& frame, bool succeeded);

        /** One frame of two single-stream runners in one pass, through this
            two-stream runner: their windows and states are copied in, run as
            this runner's streams 0 and 1 and copied back, so each ends as
            its own runNetworks would leave it. All three must run on the
            same sessions. A runtime failure is thrown and leaves both
            runners untouched. */
        void runTwoRunners (ModelRunner& first, ModelRunner& second,
                            const std::array<StreamFrame, 2>& frames, std::array<bool, 2>& succeeded);

        /** The encoder's 256-wide embedding of the stream's last run. */
        const float* embedding (int stream = 0) const noexcept { return embeddingOut.data() + stream * contract::hiddenSize; }

        /** The encoder's local SNR estimate of the stream's last run (never
            used to switch anything; kept for inspection). */
        float localSnr (int stream = 0) const noexcept { return lsnr[(std::size_t) stream]; }

    private:
        // Tensors over the buffers for one way of running: stream 0 alone,
        // stream 1 alone, or both together.
        struct Binding
        {
            int batch = 1;
            int firstStream = 0;
            std::vector<Ort::Value> encoderIn, encoderOut, erbIn, erbOut, dfIn, dfOut;
        };

        void bindTensors();
        void bind (Binding& binding, int firstStream, int batch);
        Binding& bindingFor (int firstStream, int batch);
        void run (Binding& binding, const StreamFrame* frames, bool* succeeded);
        void slideFeatures (int stream, const StreamFrame& frame);
        void runBound (Binding& binding, bool c0Preshifted, bool* succeeded);
        void checkMember (const StreamOf& member) const;
        static void copyStream (const ModelRunner& from, int fromStream, ModelRunner& to, int toStream, bool shiftC0 = false);

        const int streamCount;

        // Sessions first, so that destruction lets go of them last.
        std::shared_ptr<ModelSessions> sessions;
        Ort::MemoryInfo memoryInfo { nullptr };

        // Per stream, one after another. Windows keep their oldest frame first.
        std::vector<float> erbWindow;     // feat_erb  [1,1,3,32]
        std::vector<float> specWindow;    // feat_spec [1,2,3,96]
        std::vector<float> c0Window;      // c0_win    [1,64,5,96]
        std::vector<float> encState;      // h_enc     [1,1,256]
        std::vector<float> erbState;      // h_erb     [2,1,256]
        std::vector<float> dfState;       // h_df      [2,1,256]

        // The hidden states of both streams, interleaved as the networks take
        // them ([layers, 2, 256]), for runs of both together.
        std::vector<float> encStatePair, erbStatePair, dfStatePair;

        // Output buffers the runtime writes into directly, per stream.
        std::vector<float> embeddingOut;  // emb [1,1,256]
        std::array<std::vector<float>, 4> skips;   // e0, e1, e2, e3
        std::vector<float> c0Frame;       // c0 [1,64,1,96]
        std::vector<float> lsnr;          // [1,1,1]
        std::vector<float> gains, coefs;
        // States out, laid out as the run's batch gives them: [layers, batch, 256].
        std::vector<float> encStateOut, erbStateOut, dfStateOut;

        // One per stream alone, then one per count of first streams together (2, 3, ...).
        std::vector<Binding> singleBindings, batchBindings;
    };
}
