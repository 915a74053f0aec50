#pragma once

#include "inference/StreamFrame.h"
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
            with the next hop that has signal (see InputGate). A network
            step or an output that comes out non-finite resets the engine and
            silences that hop. A network failure propagates; the frame
            counter then stays where it was. */
        void processFrame (const float* in, float* out);

        /** processFrame in two halves, for a host that runs the networks of
            several engines together: beginFrame takes the hop up to the
            network step. When it returns true the networks must run on
            `request` and finishFrame(out, their result) completes the hop;
            when false, out is already complete. A network failure between
            the halves leaves the engine as a failing processFrame would. */
        bool beginFrame (const float* in, float* out, inference::StreamFrame& request);
        void finishFrame (float* out, bool networksSucceeded);

        /** Returns every streaming state to its initial value. */
        void resetState();

        FrameNetworks& networks() noexcept { return *networkStep; }
        const FrameDsp& frameDsp() const noexcept { return dsp; }
        int32_t frameCount() const noexcept { return frameCounter; }
        const InputGate& inputGate() const noexcept { return gate; }

        /** Hops silenced by a reset after a non-finite network step or
            output, since construction (for tests). */
        int64_t nonFiniteResets() const noexcept { return nonFiniteResetCount; }

        // The steps of processFrame, public so they can be checked alone.
        void computeErbFeatures();
        void applyDeepFilter (int32_t frame);
        void applyAttenuationLimit (int32_t frame);

        static constexpr int ringSize = 8;
        using Spectrum = std::array<Complex, numBins>;

        std::array<float, numErbBands> erbFeatures {};
        std::array<float, 2 * numDfBins> complexFeatures {};
        std::array<float, numErbBands> gains {};
        Spectrum currentSpectrum {};
        Spectrum outputSpectrum {};

    private:
        static int slot (int32_t frame) noexcept { return (int) (frame & (ringSize - 1)); }
        void silenceAfterNonFinite (float* out);

        FrameDsp dsp;
        std::unique_ptr<FrameNetworks> networkStep;
        int32_t frameCounter = 0;
        int32_t pendingFrame = -1;   // frame between beginFrame and finishFrame
        InputGate gate;
        int64_t nonFiniteResetCount = 0;

        std::array<Complex, numDfBins> complexScratch {};
        std::array<float, hopSize> hopScratch {};
        std::array<Spectrum, ringSize> noisyRing {};
        std::array<Spectrum, ringSize> maskedRing {};
        std::array<std::array<float, coefsPerFrame>, ringSize> coefRing {};
    };
}
