#include "pipeline/ChannelEngine.h"
#include "pipeline/AllFinite.h"
#include "pipeline/Enhancement.h"
#include "pipeline/PostFilter.h"

#include <algorithm>
#include <cmath>

namespace brevonix::pipeline
{
    namespace
    {
        // The counter only matters modulo 8 once it has passed 4, so it is
        // pulled back by a multiple of 8 long before it could overflow.
        constexpr int32_t counterFoldAt = int32_t (1) << 30;
        constexpr int32_t counterFoldBy = int32_t (1) << 29;
    }

    ChannelEngine::ChannelEngine (std::unique_ptr<FrameNetworks> step)
        : networkStep (std::move (step))
    {
    }

    ChannelEngine::~ChannelEngine() = default;

    void ChannelEngine::resetState()
    {
        dsp.resetState();
        networkStep->resetState();
        frameCounter = 0;
        gate.reset();
        for (auto& s : noisyRing)  s.fill ({});
        for (auto& s : maskedRing) s.fill ({});
        for (auto& c : coefRing)   c.fill (0.0f);
    }

    void ChannelEngine::computeErbFeatures()
    {
        dsp.computeErbFeatures (currentSpectrum.data(), erbFeatures.data());
    }

    void ChannelEngine::applyDeepFilter (int32_t frame)
    {
        // The taps read the unprocessed spectra of frames f − 2 … f + 2; the
        // bins above the filter keep the band-gained spectrum already in the
        // output.
        const Complex* taps[dfOrder];
        for (int t = 0; t < dfOrder; ++t)
            taps[t] = noisyRing[(size_t) slot (frame - 2 + t)].data();
        applyDeepFilterTaps (taps, coefRing[(size_t) slot (frame)].data(), outputSpectrum.data());
    }

    void ChannelEngine::applyAttenuationLimit (int32_t frame)
    {
        mixUnprocessed (outputSpectrum.data(), noisyRing[(size_t) slot (frame)].data(), attenuationMixFactor (strength));
    }

    void ChannelEngine::silenceAfterNonFinite (float* out)
    {
        resetState();
        std::fill (out, out + hopSize, 0.0f);
        ++nonFiniteResetCount;
    }

    void ChannelEngine::processFrame (const float* in, float* out)
    {
        inference::StreamFrame request;
        if (beginFrame (in, out, request))
            finishFrame (out, networkStep->runNetworks (request.erbFeatures, request.complexFeatures,
                                                        request.gainsOut, request.coefsOut));
    }

    bool ChannelEngine::beginFrame (const float* in, float* out, inference::StreamFrame& request)
    {
        pendingFrame = -1;
        switch (gate.admit (in, hopScratch.data(), hopSize))
        {
            case InputGate::Step::rest:
                std::fill (out, out + hopSize, 0.0f);
                return false;
            case InputGate::Step::restart:
                resetState();
                break;
            case InputGate::Step::process:
                break;
        }

        const int32_t n = frameCounter;

        dsp.analyse (hopScratch.data(), currentSpectrum.data());
        noisyRing[(size_t) slot (n)] = currentSpectrum;

        computeErbFeatures();
        dsp.computeComplexFeatures (currentSpectrum.data(), complexScratch.data());
        for (int k = 0; k < numDfBins; ++k)
        {
            complexFeatures[(size_t) k] = complexScratch[(size_t) k].real();
            complexFeatures[(size_t) (numDfBins + k)] = complexScratch[(size_t) k].imag();
        }

        if (n < 2)
        {
            // The networks look two frames ahead and have nothing to answer yet.
            std::fill (out, out + hopSize, 0.0f);
            frameCounter = n + 1;
            return false;
        }

        // Their output belongs to frame n − 2.
        pendingFrame = n;
        request = { erbFeatures.data(), complexFeatures.data(), gains.data(), coefRing[(size_t) slot (n - 2)].data() };
        return true;
    }

    void ChannelEngine::finishFrame (float* out, bool networksSucceeded)
    {
        const int32_t n = pendingFrame;
        pendingFrame = -1;
        if (n < 2)
            return;

        const int b = slot (n - 2);
        if (! networksSucceeded
            || ! allFinite (gains.data(), gains.size())
            || ! allFinite (coefRing[(size_t) b].data(), (size_t) coefsPerFrame))
        {
            silenceAfterNonFinite (out);
            return;
        }
        applyPostFilter (gains.data(), numErbBands, postFilterBeta (voiceProtect));

        maskedRing[(size_t) b] = noisyRing[(size_t) b];
        dsp.applyBandGains (maskedRing[(size_t) b].data(), gains.data());

        if (n >= 4)
        {
            // Frame n − 4 has its five filter frames (up to n − 2) complete.
            const int32_t f = n - 4;
            outputSpectrum = maskedRing[(size_t) slot (f)];
            applyDeepFilter (f);
            applyAttenuationLimit (f);
            dsp.synthesise (outputSpectrum.data(), out);
            if (! allFinite (out, (size_t) hopSize))
            {
                silenceAfterNonFinite (out);
                return;
            }
        }
        else
        {
            std::fill (out, out + hopSize, 0.0f);
        }

        frameCounter = n + 1 >= counterFoldAt ? n + 1 - counterFoldBy : n + 1;
    }
}
