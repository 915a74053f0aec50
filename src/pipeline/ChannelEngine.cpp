/*
 * Runs one channel hop by hop. beginHop passes the input through the gate, analyses it, stores the
 * noisy spectrum in an eight-slot ring and builds both feature sets. The network step then writes
 * its answer into the rings under frame n − 2, and finishHop synthesises frame n − 4 from them.
 * Rings are indexed by frame mod 8, so they hold frames n − 7 … n, which covers the taps n − 6 … n
 * − 2 of the output frame. A failed or non-finite step resets all state and silences the hop.
 */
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
        // 2^29 is a multiple of 8, so slots are unchanged. Folding at 2^30 lands on 2^29, far
        // above 4, so the n ≥ 2 and n ≥ 4 tests stay true.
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
        // The next hop becomes frame 0, which makes no request and gives silent output for four
        // hops.
        frameCounter = 0;
        gate.reset();
        // Clearing the rings keeps spectra and answers from before the reset out of the new
        // history's taps and checks.
        for (auto& s : noisyRing)  s.fill ({});
        for (auto& g : gainsRing)  g.fill (0.0f);
        for (auto& c : coefRing)   c.fill (0.0f);
        answeredRing.fill (false);
        // The step's own state is reset lazily, right before its next run, so resetState never
        // calls into the networks.
        networksNeedReset = true;
        // A host running the networks elsewhere compares this count to tell that its pending
        // requests are stale.
        ++resetCount;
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
        // t = 0 … 4 gives frames frame − 2 … frame + 2, oldest first. For frame n − 4 the newest
        // tap is n − 2, which is already stored.
        for (int t = 0; t < dfOrder; ++t)
            taps[t] = noisyRing[(size_t) slot (frame - 2 + t)].data();
        // Coefficients of frame f sit in slot (f), because coefsFor (n) writes slot (n − 2).
        applyDeepFilterTaps (taps, coefRing[(size_t) slot (frame)].data(), outputSpectrum.data());
    }

    void ChannelEngine::applyAttenuationLimit (int32_t frame)
    {
        // At strength 1 the factor is 0 and the mix returns at once.
        mixUnprocessed (outputSpectrum.data(), noisyRing[(size_t) slot (frame)].data(), attenuationMixFactor (strength));
    }

    void ChannelEngine::silenceAfterNonFinite (float* out)
    {
        // The caller returns right after this, so frameCounter stays at the 0 set by resetState.
        resetState();
        std::fill (out, out + hopSize, 0.0f);
        ++nonFiniteResetCount;
    }

    void ChannelEngine::processFrame (const float* in, float* out)
    {
        const auto hop = beginHop (in, out);
        if (! hop.active)
            return;
        if (hop.makesRequest)
        {
            if (networksNeedReset)
            {
                networkStep->resetState();
                networksNeedReset = false;
            }
            // The outcome is recorded under the request's own frame, not the frame the answer
            // belongs to.
            answeredRing[(size_t) slot (hop.frame)] = networkStep->runNetworks (erbFeatures.data(), complexFeatures.data(),
                                                                                gainsFor (hop.frame), coefsFor (hop.frame));
        }
        // The request of frame n − 2 carries the answer for frame n − 4, the frame this hop
        // outputs.
        finishHop (out, hop.needsResult && answeredRing[(size_t) slot (hop.frame - 2)]);
    }

    ChannelEngine::Hop ChannelEngine::beginHop (const float* in, float* out)
    {
        switch (gate.admit (in, hopScratch.data(), hopSize))
        {
            case InputGate::Step::rest:
                std::fill (out, out + hopSize, 0.0f);
                // Resting hops return an inactive Hop and leave the counter where it was.
                return {};
            case InputGate::Step::restart:
                // Falls through, so this hop is processed as frame 0.
                resetState();
                break;
            case InputGate::Step::process:
                break;
        }

        const int32_t n = frameCounter;

        // Analyses hopScratch, the cleaned copy, rather than in.
        dsp.analyse (hopScratch.data(), currentSpectrum.data());
        // An unprocessed copy, later read as taps and mixed back.
        noisyRing[(size_t) slot (n)] = currentSpectrum;

        computeErbFeatures();
        dsp.computeComplexFeatures (currentSpectrum.data(), complexScratch.data());
        // Real parts fill 0 … 95, imaginary parts 96 … 191.
        for (int k = 0; k < numDfBins; ++k)
        {
            complexFeatures[(size_t) k] = complexScratch[(size_t) k].real();
            complexFeatures[(size_t) (numDfBins + k)] = complexScratch[(size_t) k].imag();
        }

        // The networks look two frames ahead, so they have nothing to answer
        // before frame 2, and their answer belongs to frame n − 2; the deep
        // filter of frame n − 4 needs the spectra up to n − 2, so that is the
        // frame this hop puts out.
        Hop hop;
        hop.active = true;
        hop.frame = n;
        hop.makesRequest = n >= 2;
        hop.needsResult = n >= 4;
        return hop;
    }

    void ChannelEngine::finishHop (float* out, bool requestSucceeded)
    {
        // Reads frameCounter rather than the Hop, so it relies on nothing changing the counter
        // since this hop's beginHop.
        const int32_t n = frameCounter;
        if (n >= 4)
        {
            const int32_t f = n - 4;
            auto& frameGains = gainsRing[(size_t) slot (f)];
            if (! requestSucceeded
                || ! allFinite (frameGains.data(), frameGains.size())
                || ! allFinite (coefRing[(size_t) slot (f)].data(), (size_t) coefsPerFrame))
            {
                silenceAfterNonFinite (out);
                return;
            }
            // The post filter changes the ring entry in place before it is copied to gains.
            applyPostFilter (frameGains.data(), numErbBands, postFilterBeta (voiceProtect));
            gains = frameGains;

            outputSpectrum = noisyRing[(size_t) slot (f)];
            dsp.applyBandGains (outputSpectrum.data(), gains.data());
            // Overwrites bins 0 … 95 with the filtered unprocessed taps, so the band gains survive
            // only above them.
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
            // Frames 0 … 3 come out silent while the delay fills.
            std::fill (out, out + hopSize, 0.0f);
        }

        // For example, n + 1 = 2^30 becomes 2^29.
        frameCounter = n + 1 >= counterFoldAt ? n + 1 - counterFoldBy : n + 1;
    }
}
