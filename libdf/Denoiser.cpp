#include "Denoiser.h"
#include "ModelArchive.h"
#include "ModelConfig.h"
#include "inference/InferenceRuntime.h"
#include "inference/SessionCache.h"
#include "pipeline/AllFinite.h"
#include "pipeline/Enhancement.h"
#include "pipeline/PostFilter.h"

#include <algorithm>
#include <cmath>

namespace brevonix::df
{
    using namespace pipeline;

    namespace
    {
        inference::ModelBytes bytesOf (const std::vector<unsigned char>& member)
        {
            return { member.data(), member.size() };
        }
    }

    Denoiser::Denoiser() = default;
    Denoiser::~Denoiser() = default;

    std::unique_ptr<Denoiser> Denoiser::create (const std::string& archivePath, float attenuationLimit) noexcept
    {
        try
        {
            ModelArchive archive;
            if (! archive.read (archivePath, { "config.ini", "enc.onnx", "erb_dec.onnx", "df_dec.onnx" }))
                return nullptr;

            const auto& configBytes = *archive.member ("config.ini");
            if (! ModelConfig (std::string (configBytes.begin(), configBytes.end())).matchesFrameContract())
                return nullptr;

            // Without the runtime not even an empty runtime handle may be made.
            if (inference::processEnvironment() == nullptr)
                return nullptr;

            std::unique_ptr<Denoiser> denoiser (new Denoiser());
            if (! denoiser->runner.attachSessions (inference::SessionCache::shared().sessionsFor (
                                                                                       bytesOf (*archive.member ("enc.onnx")),
                                                                                       bytesOf (*archive.member ("erb_dec.onnx")),
                                                                                       bytesOf (*archive.member ("df_dec.onnx")))))
                return nullptr;

            // One silent frame through the networks proves they honour the
            // tensor contract, so a foreign model fails here, not mid-stream.
            denoiser->runner.runNetworks (denoiser->erbFeatures.data(), denoiser->complexFeatures.data(),
                                          denoiser->gains.data(), denoiser->coefs.data());
            denoiser->reset();
            denoiser->setAttenuationLimit (attenuationLimit);
            return denoiser;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    void Denoiser::reset() noexcept
    {
        dsp.resetState();
        try
        {
            runner.resetState();
        }
        catch (...)
        {
        }
        frameCounter = 0;
        gate.reset();
        for (auto& s : noisyRing)
            s.fill ({});
    }

    float Denoiser::processFrame (const float* in, float* out) noexcept
    {
        try
        {
            if (runFrame (in, out))
                return runner.localSnr();
        }
        catch (...)
        {
            reset();
        }
        std::fill (out, out + frameLength, 0.0f);
        return 0.0f;
    }

    bool Denoiser::runFrame (const float* in, float* out)
    {
        switch (gate.admit (in, hop.data(), frameLength))
        {
            case InputGate::Step::rest:
                return false;
            case InputGate::Step::restart:
                reset();
                break;
            case InputGate::Step::process:
                break;
        }

        const std::int64_t n = frameCounter;

        dsp.analyse (hop.data(), noisyRing[(size_t) slot (n)].data());
        const Complex* current = noisyRing[(size_t) slot (n)].data();

        dsp.computeErbFeatures (current, erbFeatures.data());
        dsp.computeComplexFeatures (current, complexScratch.data());
        for (int k = 0; k < numDfBins; ++k)
        {
            complexFeatures[(size_t) k] = complexScratch[(size_t) k].real();
            complexFeatures[(size_t) (numDfBins + k)] = complexScratch[(size_t) k].imag();
        }

        if (n < lookaheadFrames)
        {
            frameCounter = n + 1;
            return false;
        }

        if (! runner.runNetworks (erbFeatures.data(), complexFeatures.data(), gains.data(), coefs.data()))
            return startAfreshAfterNonFinite();

        // Everything below is frame t = n − 2, the frame the networks answered for.
        const std::int64_t t = n - lookaheadFrames;
        const Complex* unprocessed = noisyRing[(size_t) slot (t)].data();

        applyPostFilter (gains.data(), numErbBands, postFilterBeta);
        std::copy_n (unprocessed, numBins, outputSpectrum.data());
        dsp.applyBandGains (outputSpectrum.data(), gains.data());

        // Taps on the unprocessed spectra of frames t − 2 … t + 2 (= n); slots
        // not yet written since the start hold zeros.
        const Complex* taps[dfOrder];
        for (int j = 0; j < dfOrder; ++j)
            taps[j] = noisyRing[(size_t) slot (t - 2 + j)].data();
        applyDeepFilterTaps (taps, coefs.data(), outputSpectrum.data());

        mixUnprocessed (outputSpectrum.data(), unprocessed, attenuationMixFactor (attenuationLimitDb / 100.0f));

        dsp.synthesise (outputSpectrum.data(), out);
        if (! allFinite (out, (size_t) frameLength))
            return startAfreshAfterNonFinite();
        frameCounter = n + 1;
        return true;
    }

    bool Denoiser::startAfreshAfterNonFinite() noexcept
    {
        reset();
        ++nonFiniteResetCount;
        return false;
    }
}
