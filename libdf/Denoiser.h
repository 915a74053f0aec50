#pragma once

#include "inference/StreamFrame.h"
#include "pipeline/FrameConstants.h"
#include "pipeline/FrameDsp.h"
#include "pipeline/InputGate.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#if BREVONIX_DF_ONNX_RUNTIME
 #include "inference/ModelRunner.h"
#else
 #include "engine/FrameEngine.h"
#endif

namespace brevonix::df
{
    /** One channel of the DeepFilterNet library, on DeepFilterNet's own
        streaming schedule: at step n the networks answer for frame n − 2, whose
        unprocessed spectrum gets the ERB gains; its lowest 96 bins are rebuilt
        by the deep filter from the unprocessed spectra of frames n − 4 … n; the
        attenuation limit mixes the unprocessed spectrum back; frame n − 2 is
        synthesised, so the output is the input delayed by 1440 samples.
        Used by one thread at a time; states are independent of each other
        (they share only the networks' weights). */
    class Denoiser
    {
    public:
        static constexpr int frameLength = pipeline::hopSize;
        static constexpr int lookaheadFrames = 2;
        static constexpr int delaySamples = (lookaheadFrames + 1) * pipeline::hopSize;   // 1440

        /** Reads and checks the model archive and runs on the process's
            sessions for its three networks (opened now if no live state
            already uses them). Null on any failure; never throws. */
        static std::unique_ptr<Denoiser> create (const std::string& archivePath, float attenuationLimitDb) noexcept;

       #if ! BREVONIX_DF_ONNX_RUNTIME
        /** The same with the large weights stored in another precision than
            the shipped one (for the tests and benchmarks that weigh them). */
        static std::unique_ptr<Denoiser> create (const std::string& archivePath, float attenuationLimitDb,
                                                 engine::Precision precision) noexcept;

        /** The precision the library stores the large weights in. */
        static engine::Precision shippedPrecision() noexcept;
       #endif

        ~Denoiser();
        Denoiser (const Denoiser&) = delete;
        Denoiser& operator= (const Denoiser&) = delete;

        /** Most attenuation allowed in dB; 100 or more: no limit; below 0.01: none at all. */
        void setAttenuationLimit (float db) noexcept { attenuationLimitDb = db; }

        /** Post-filter strength on the ERB gains; 0 or less switches it off. */
        void setPostFilterBeta (float beta) noexcept { postFilterBeta = beta; }

        /** One frame of 480 samples in, 480 out (may be the same buffer).
            Non-finite and absurdly large input samples read as silence; after
            a stretch of near-silence the stream rests and starts afresh with
            the next frame that has signal (see InputGate). A failing network
            run, or a network step or output that comes out non-finite,
            outputs silence and starts the stream afresh. Returns the frame's
            local SNR estimate in dB. */
        float processFrame (const float* in, float* out) noexcept;

        /** One frame of each of count states, as processFrame on each in
            turn would give, but states made from the same networks are taken
            two at a time through one pass of the networks, which reads the
            weights once for both. lsnrOut (optional) receives each frame's
            local SNR estimate. */
        static void processFrames (Denoiser* const* states, int count, const float* const* in, float* const* out,
                                   float* lsnrOut) noexcept;

        /** Back to the state create() left: the next frame is processed as
            the first one of a new stream. Allocates nothing. */
        void reset() noexcept;

        /** Does ahead of time the networks' work that depends only on past
            frames, so that the next processFrame carries less; for a caller
            with time to spare before the next frame is complete, one step
            per call. Returns the steps still to do. Changes no output;
            allocates nothing. */
        int prepareNextFrame() noexcept;

        /** The same for count states, those made from the same networks two
            at a time through one read of the weights. Returns the most steps
            any of them still has to do before its next frame. */
        static int prepareNextFrames (Denoiser* const* states, int count) noexcept;

        /** Frames silenced because something came out non-finite, and
            restarts after a rest, since creation (for tests). */
        std::int64_t nonFiniteResets() const noexcept { return nonFiniteResetCount; }
        std::int64_t restartsAfterRest() const noexcept { return gate.restarts(); }

    private:
        Denoiser();
        static std::unique_ptr<Denoiser> createFrom (const std::string& archivePath, float attenuationLimitDb,
                                                     std::unique_ptr<Denoiser> denoiser) noexcept;
        bool attachNetworks (const class ModelArchive& archive);
        bool runNetworks (const inference::StreamFrame& request);
        bool runsBeside (const Denoiser& other) const noexcept;
        static void runPair (Denoiser& a, Denoiser& b, const inference::StreamFrame (&requests)[2], bool (&succeeded)[2]);
        void resetNetworks() noexcept;
        int aheadStepsLeft() const noexcept;
        float networkLocalSnr() const noexcept;

        bool beginFrame (const float* in, inference::StreamFrame& request);
        bool finishFrame (float* out, bool networksSucceeded);
        float frameResult (bool produced, float* out) noexcept;
        bool startAfreshAfterNonFinite() noexcept;

        using Spectrum = std::array<pipeline::Complex, pipeline::numBins>;
        static constexpr int ringSize = 8;
        static int slot (std::int64_t frame) noexcept { return (int) (frame & (ringSize - 1)); }

        std::shared_ptr<const class ModelArchive> archive;
        float attenuationLimitDb = 100.0f;
        float postFilterBeta = 0.0f;

        pipeline::FrameDsp dsp;
       #if BREVONIX_DF_ONNX_RUNTIME
        // The inference runtime's run of the same networks, kept for
        // comparison in the benchmarks only.
        inference::ModelRunner runner;
        inference::ModelRunner pairRunner { 2 };
       #else
        engine::Precision precision = shippedPrecision();
        std::shared_ptr<const engine::NetworkWeights> weights;
        std::unique_ptr<engine::StreamState> networkState;
       #endif
        pipeline::InputGate gate;
        std::int64_t frameCounter = 0;
        std::int64_t nonFiniteResetCount = 0;

        std::array<float, frameLength> hop {};
        Spectrum outputSpectrum {};
        std::array<Spectrum, ringSize> noisyRing {};
        std::array<pipeline::Complex, pipeline::numDfBins> complexScratch {};
        std::array<float, pipeline::numErbBands> erbFeatures {};
        std::array<float, 2 * pipeline::numDfBins> complexFeatures {};
        std::array<float, pipeline::numErbBands> gains {};
        std::array<float, pipeline::coefsPerFrame> coefs {};
    };
}
