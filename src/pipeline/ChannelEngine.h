#pragma once

#include "pipeline/FrameConstants.h"
#include "pipeline/FrameDsp.h"
#include "pipeline/FrameNetworks.h"
#include "pipeline/InputGate.h"

#include <array>
#include <cstdint>
#include <memory>

namespace brevonix::pipeline
{
    /** One channel of the streaming-model path: analysis, features, the
        network step, ERB gains, deep filter, attenuation limit and synthesis,
        one 480-sample hop per call, delaying the signal by 2400 samples.
        Driven by the audio thread alone; allocates nothing itself. */
    class ChannelEngine
    {
    public:
        explicit ChannelEngine (std::unique_ptr<FrameNetworks> networkStep);
        ~ChannelEngine();
        ChannelEngine (const ChannelEngine&) = delete;
        ChannelEngine& operator= (const ChannelEngine&) = delete;

        /** STRENGTH / 100, rewritten by the host before every block. */
        float strength = 1.0f;
        /** VOICE PROTECT / 100; 1 leaves the ERB gains as the networks give them. */
        float voiceProtect = 1.0f;

        /** One hop: 480 samples in, 480 out; in and out may be the same
            buffer. Non-finite and absurdly large input samples are read as 0;
            after a stretch of near-silence the engine rests and starts afresh
            with the next hop that has signal (see InputGate). The networks
            run on the calling thread. A network step that comes out
            non-finite, or an output that does, resets the engine and silences
            the hop that needed it. A network failure propagates; the frame
            counter then stays where it was. */
        void processFrame (const float* in, float* out);

        /** processFrame in two halves, for a host that runs the networks
            elsewhere. The network request of frame n (made by beginHop) is
            first needed by frame n + 2, whose output comes from frame n − 2:
            the host has until then to run it. */
        struct Hop
        {
            bool active = false;        // false: the engine rests and out is complete (silent)
            bool makesRequest = false;  // the networks must run on erbFeatures / complexFeatures,
                                        // writing gainsFor (frame) and coefsFor (frame)
            bool needsResult = false;   // finishHop needs the outcome of frame − 2's request
            int32_t frame = 0;
        };

        /** The first half: analysis and features of the hop. */
        Hop beginHop (const float* in, float* out);

        /** The second half of an active hop: band gains, deep filter and
            synthesis of frame − 4 into out. requestSucceeded: whether frame
            − 2's networks answered (ignored when the hop needs no result); when
            not, the engine resets and the hop comes out silent. */
        void finishHop (float* out, bool requestSucceeded);

        /** Where the networks' answer to the request of `frame` goes. */
        float* gainsFor (int32_t frame) noexcept { return gainsRing[(size_t) slot (frame - 2)].data(); }
        float* coefsFor (int32_t frame) noexcept { return coefRing[(size_t) slot (frame - 2)].data(); }

        /** Counts the engine's resets (any cause); requests made before the
            latest reset belong to a history that is gone. */
        uint32_t resets() const noexcept { return resetCount; }

        /** Returns every streaming state to its initial value. The network
            step's own state is reset before its next run (by processFrame;
            a host running the networks elsewhere follows resets()). */
        void resetState();

        FrameNetworks& networks() noexcept { return *networkStep; }
        const FrameDsp& frameDsp() const noexcept { return dsp; }
        int32_t frameCount() const noexcept { return frameCounter; }
        const InputGate& inputGate() const noexcept { return gate; }

        /** Hops silenced by a reset after a non-finite or failed network step
            or a non-finite output, since construction (for tests). */
        int64_t nonFiniteResets() const noexcept { return nonFiniteResetCount; }

        // The steps of processFrame, public so they can be checked alone.
        void computeErbFeatures();
        void applyDeepFilter (int32_t frame);
        void applyAttenuationLimit (int32_t frame);

        static constexpr int ringSize = 8;
        using Spectrum = std::array<Complex, numBins>;

        std::array<float, numErbBands> erbFeatures {};
        std::array<float, 2 * numDfBins> complexFeatures {};
        /** The band gains (after the voice-protect filter) of the latest frame synthesised. */
        std::array<float, numErbBands> gains {};
        Spectrum currentSpectrum {};
        Spectrum outputSpectrum {};

    private:
        static int slot (int32_t frame) noexcept { return (int) (frame & (ringSize - 1)); }
        void silenceAfterNonFinite (float* out);

        FrameDsp dsp;
        std::unique_ptr<FrameNetworks> networkStep;
        int32_t frameCounter = 0;
        InputGate gate;
        int64_t nonFiniteResetCount = 0;
        uint32_t resetCount = 0;
        bool networksNeedReset = true;   // processFrame resets the step before its next run

        std::array<Complex, numDfBins> complexScratch {};
        std::array<float, hopSize> hopScratch {};
        // Slot = frame mod 8. The networks' answers are kept under the frame
        // they belong to (two before the request's).
        std::array<Spectrum, ringSize> noisyRing {};
        std::array<std::array<float, numErbBands>, ringSize> gainsRing {};
        std::array<std::array<float, coefsPerFrame>, ringSize> coefRing {};
        std::array<bool, ringSize> answeredRing {};   // processFrame: the request of that frame succeeded
    };
}
