#pragma once

#include "pipeline/ChannelEngine.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace brevonix::pipeline::testing
{
    /** Every gain 1, coefficients passing tap 2 unchanged: the engine then
        only delays its input. */
    class NeutralNetworks : public FrameNetworks
    {
    public:
        float gain = 1.0f;
        float middleTap = 1.0f;
        int runs = 0;

        /* Clearing the run counter lets tests count runs from the most recent reset. */
        void resetState() override { runs = 0; }

        bool runNetworks (const float*, const float*, float* gainsOut, float* coefsOut) override
        {
            ++runs;
            std::fill (gainsOut, gainsOut + numErbBands, gain);
            std::fill (coefsOut, coefsOut + coefsPerFrame, 0.0f);
            /* Sets one coefficient per DF bin, at a stride of 10, to middleTap. Every other
               coefficient stays zero. */
            for (int k = 0; k < numDfBins; ++k)
                coefsOut[10 * k + 4] = middleTap;
            return true;
        }
    };

    /** Deterministic but input- and history-dependent outputs, so resets and
        mix-ups between frames show. */
    class ScramblingNetworks : public FrameNetworks
    {
    public:
        explicit ScramblingNetworks (uint32_t seed = 7, float coefScale = 1.0f) : seed (seed), coefScale (coefScale) {}

        void resetState() override { memory = 0.0f; runs = 0; }

        bool runNetworks (const float* erb, const float* cplx, float* gainsOut, float* coefsOut) override
        {
            /* The seed advances with each run, so outputs differ from frame to frame. They repeat
               exactly after resetState, because runs returns to 0. */
            std::mt19937 rng (seed + (uint32_t) runs++);
            std::uniform_real_distribution<float> u (0.0f, 1.0f);
            for (int b = 0; b < numErbBands; ++b)
                memory = 0.9f * memory + 0.1f * erb[b];
            for (int b = 0; b < numErbBands; ++b)
                gainsOut[b] = std::fmod (std::fabs (u (rng) + 0.01f * memory + 0.001f * cplx[b]), 1.0f);
            for (int i = 0; i < coefsPerFrame; ++i)
                coefsOut[i] = coefScale * (u (rng) - 0.5f);
            return true;
        }

        uint32_t seed;
        float coefScale;
        float memory = 0.0f;
        int runs = 0;
    };

    template <class Networks, class... Args>
    std::unique_ptr<ChannelEngine> makeEngine (Args&&... args)
    {
        auto engine = std::make_unique<ChannelEngine> (std::make_unique<Networks> (std::forward<Args> (args)...));
        /* Resetting here means the first processFrame call starts from the reset state. */
        engine->resetState();
        return engine;
    }

    inline std::vector<float> noiseSignal (int frames, uint32_t seed = 1, float amplitude = 0.5f)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> u (-amplitude, amplitude);
        /* The signal is always a whole number of hops long. */
        std::vector<float> x ((size_t) frames * hopSize);
        for (auto& v : x)
            v = u (rng);
        return x;
    }

    /** Runs a whole signal through an engine, hop by hop, in place on a copy. */
    inline std::vector<float> runEngine (ChannelEngine& engine, std::vector<float> signal)
    {
        /* Any trailing partial hop is returned unchanged. Each hop is processed with the same
           pointer as input and output. */
        for (size_t f = 0; f + hopSize <= signal.size(); f += hopSize)
            engine.processFrame (signal.data() + f, signal.data() + f);
        return signal;
    }
}
