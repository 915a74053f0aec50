/*
 * Turns each 480-sample frame of one channel into a denoised frame through a chain of steps.
 * Creation reads a shared model archive, checks its configuration, attaches the networks and
 * test-runs them. beginFrame admits the input through a gate, analyses it into a ring of noisy
 * spectra and fills the feature buffers. runNetworks writes gains and coefficients into buffers
 * the state owns. finishFrame then applies them to the frame the networks answered for, which is
 * older than the newest one. Any exception, failed network run or non-finite output resets the
 * state, and that frame comes out as silence with an SNR of 0.
 */
#include "Denoiser.h"
#include "ModelArchive.h"
#include "ModelConfig.h"
#include "pipeline/AllFinite.h"
#include "pipeline/Enhancement.h"
#include "pipeline/PostFilter.h"

#include <algorithm>
#include <cmath>

namespace brevonix::df
{
    using namespace pipeline;

    // The archive members the networks are read from (DenoiserEngine.cpp,
    // or the inference runtime's run in DenoiserOnnxRuntime.cpp).
    std::vector<std::string> networkMembers();

    Denoiser::Denoiser() = default;
    Denoiser::~Denoiser() = default;

    // Builds a fresh Denoiser and hands it to createFrom; an exception escaping anywhere becomes a
    // null result.
    std::unique_ptr<Denoiser> Denoiser::create (const std::string& archivePath, float attenuationLimit) noexcept
    {
        try
        {
            return createFrom (archivePath, attenuationLimit, std::unique_ptr<Denoiser> (new Denoiser()));
        }
        catch (...)
        {
            return nullptr;
        }
    }

    // The steps run in order: shared archive, config check, network attachment, one test run. Any
    // failure returns null, and the partly built denoiser is released with the unique_ptr.
    std::unique_ptr<Denoiser> Denoiser::createFrom (const std::string& archivePath, float attenuationLimit,
                                                    std::unique_ptr<Denoiser> denoiser) noexcept
    {
        try
        {
            // Held while the state lives, so the next state made from the same
            // file (another channel, instance or mode) need not unpack it again.
            denoiser->archive = ModelArchive::readShared (archivePath, networkMembers());
            if (denoiser->archive == nullptr)
                return nullptr;
            const ModelArchive& archive = *denoiser->archive;

            const auto& configBytes = *archive.member ("config.ini");
            // A configuration whose frame contract differs from what this code computes is refused
            // before any network is touched.
            if (! ModelConfig (std::string (configBytes.begin(), configBytes.end())).matchesFrameContract())
                return nullptr;

            if (! denoiser->attachNetworks (archive))
                return nullptr;

            // One silent frame through the networks proves they run, so a
            // foreign model fails here, not mid-stream.
            if (! denoiser->runNetworks ({ denoiser->erbFeatures.data(), denoiser->complexFeatures.data(),
                                           denoiser->gains.data(), denoiser->coefs.data() }))
                return nullptr;
            // Resetting after the silent test frame clears whatever it left in the networks'
            // recurrent state. Only then is the limit applied, so the first real frame starts a
            // new stream.
            denoiser->reset();
            denoiser->setAttenuationLimit (attenuationLimit);
            return denoiser;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    // Fills the existing storage and allocates nothing. Zeroing the ring makes deep-filter taps on
    // frames before the start read silence.
    void Denoiser::reset() noexcept
    {
        dsp.resetState();
        resetNetworks();
        frameCounter = 0;
        gate.reset();
        for (auto& s : noisyRing)
            s.fill ({});
    }

    // No frame is produced when the gate rests, during the look-ahead warm-up, or on failure. In
    // each case frameResult zero-fills out, so the caller always gets a full frame.
    float Denoiser::processFrame (const float* in, float* out) noexcept
    {
        bool produced = false;
        try
        {
            inference::StreamFrame request;
            if (beginFrame (in, request))
                produced = finishFrame (out, runNetworks (request));
        }
        catch (...)
        {
            reset();
        }
        return frameResult (produced, out);
    }

    float Denoiser::frameResult (bool produced, float* out) noexcept
    {
        if (produced)
            return networkLocalSnr();
        std::fill (out, out + frameLength, 0.0f);
        return 0.0f;
    }

    // Walks the states two at a time. With count 3 it takes (0, 1) jointly, then 2 alone.
    void Denoiser::processFrames (Denoiser* const* states, int count, const float* const* in, float* const* out,
                                  float* lsnrOut) noexcept
    {
        for (int first = 0; first < count; first += 2)
        {
            const int pair = std::min (2, count - first);
            // The two frames share one state's buffers and counter, so they cannot form one batch.
            if (pair > 1 && states[first] == states[first + 1])
            {
                // The same state twice: its two frames follow each other.
                for (int i = 0; i < pair; ++i)
                {
                    const float lsnr = states[first + i]->processFrame (in[first + i], out[first + i]);
                    if (lsnrOut != nullptr)
                        lsnrOut[first + i] = lsnr;
                }
                continue;
            }
            inference::StreamFrame requests[2] {};
            bool pending[2] {}, succeeded[2] {}, produced[2] {};

            for (int i = 0; i < pair; ++i)
            {
                try
                {
                    pending[i] = states[first + i]->beginFrame (in[first + i], requests[i]);
                }
                catch (...)
                {
                    states[first + i]->reset();
                }
            }

            Denoiser* a = states[first];
            Denoiser* b = pair > 1 ? states[first + 1] : nullptr;
            // The joint pass runs only when both frames reached the networks and the two states
            // can run beside each other. Otherwise each pending frame runs on its own.
            if (b != nullptr && pending[0] && pending[1] && a->runsBeside (*b))
            {
                try
                {
                    runPair (*a, *b, requests, succeeded);
                }
                catch (...)
                {
                    a->reset();
                    b->reset();
                    // A throw in the joint pass resets both states, and both frames come out
                    // silent.
                    pending[0] = pending[1] = false;
                }
            }
            else
            {
                for (int i = 0; i < pair; ++i)
                {
                    if (! pending[i])
                        continue;
                    try
                    {
                        succeeded[i] = states[first + i]->runNetworks (requests[i]);
                    }
                    catch (...)
                    {
                        states[first + i]->reset();
                        pending[i] = false;
                    }
                }
            }

            // Every state in the pair reaches frameResult, so every output is written even when
            // its state was reset.
            for (int i = 0; i < pair; ++i)
            {
                Denoiser& state = *states[first + i];
                try
                {
                    produced[i] = pending[i] && state.finishFrame (out[first + i], succeeded[i]);
                }
                catch (...)
                {
                    state.reset();
                }
                const float lsnr = state.frameResult (produced[i], out[first + i]);
                if (lsnrOut != nullptr)
                    lsnrOut[first + i] = lsnr;
            }
        }
    }

    bool Denoiser::beginFrame (const float* in, inference::StreamFrame& request)
    {
        // A restart resets the state before this frame is analysed, so the frame opens a new
        // stream.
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

        // The new spectrum is kept in frame n's ring slot because later frames reach back to it.
        // It is the unprocessed source for frame t and a deep-filter tap.
        dsp.analyse (hop.data(), noisyRing[(size_t) slot (n)].data());
        const Complex* current = noisyRing[(size_t) slot (n)].data();

        dsp.computeErbFeatures (current, erbFeatures.data());
        dsp.computeComplexFeatures (current, complexScratch.data());
        // The network input puts all real parts first, then all imaginary parts. Bin k's real part
        // goes to index k and its imaginary part to numDfBins + k.
        for (int k = 0; k < numDfBins; ++k)
        {
            complexFeatures[(size_t) k] = complexScratch[(size_t) k].real();
            complexFeatures[(size_t) (numDfBins + k)] = complexScratch[(size_t) k].imag();
        }

        // Warm-up: the counter advances but nothing is requested. With the two frames of
        // look-ahead, frames 0 and 1 give silence, and frame 2 is the first request, answered for
        // frame 0.
        if (n < lookaheadFrames)
        {
            frameCounter = n + 1;
            return false;
        }

        request = { erbFeatures.data(), complexFeatures.data(), gains.data(), coefs.data() };
        return true;
    }

    bool Denoiser::finishFrame (float* out, bool networksSucceeded)
    {
        if (! networksSucceeded)
            return startAfreshAfterNonFinite();

        // Everything below is frame t = n − 2, the frame the networks answered for.
        const std::int64_t n = frameCounter;
        const std::int64_t t = n - lookaheadFrames;
        const Complex* unprocessed = noisyRing[(size_t) slot (t)].data();

        // The post-filter reshapes the band gains before they scale the spectrum.
        applyPostFilter (gains.data(), numErbBands, postFilterBeta);
        std::copy_n (unprocessed, numBins, outputSpectrum.data());
        dsp.applyBandGains (outputSpectrum.data(), gains.data());

        // Taps on the unprocessed spectra of frames t − 2 … t + 2 (= n); slots
        // not yet written since the start hold zeros.
        const Complex* taps[dfOrder];
        for (int j = 0; j < dfOrder; ++j)
            taps[j] = noisyRing[(size_t) slot (t - 2 + j)].data();
        applyDeepFilterTaps (taps, coefs.data(), outputSpectrum.data());

        // The limit is passed divided by 100. The result sets how much unprocessed spectrum is
        // mixed back in.
        mixUnprocessed (outputSpectrum.data(), unprocessed, attenuationMixFactor (attenuationLimitDb / 100.0f));

        dsp.synthesise (outputSpectrum.data(), out);
        if (! allFinite (out, (size_t) frameLength))
            return startAfreshAfterNonFinite();
        // The counter advances only after a finite frame. Every failure path resets it to 0
        // instead.
        frameCounter = n + 1;
        return true;
    }

    // Counts each reset caused by a failed network run or non-finite output, and returns false so
    // the frame is zero-filled.
    bool Denoiser::startAfreshAfterNonFinite() noexcept
    {
        reset();
        ++nonFiniteResetCount;
        return false;
    }
}
