// The networks of a Denoiser on the library's own engine: weights read from
// the archive's packed weight file, shared by every state made from it.
#include "Denoiser.h"
#include "ModelArchive.h"
#include "engine/WeightCache.h"

#include <algorithm>

namespace brevonix::df
{
    namespace
    {
        engine::FrameIo frameIo (const inference::StreamFrame& r) noexcept
        {
            return { r.erbFeatures, r.complexFeatures, r.gainsOut, r.coefsOut };
        }
    }

    engine::Precision Denoiser::shippedPrecision() noexcept
    {
        // What the shipped library stores the large matrices in: the smallest
        // that keeps float32's quality (the tests hold it to that). int8
        // throughout, a scale per row, loses 0.14 dB SI-SDR on quiet, clean
        // speech; int8 for both GRU matrices, everything else fp16, keeps it
        // (with each row's scale chosen for the least squared error; with the
        // largest weight setting it, the demo recording moved by 0.033 dB).
        return engine::Precision::int8Grus;
    }

    std::unique_ptr<Denoiser> Denoiser::create (const std::string& archivePath, float attenuationLimit,
                                                engine::Precision precision) noexcept
    {
        try
        {
            std::unique_ptr<Denoiser> denoiser (new Denoiser());
            denoiser->precision = precision;
            return createFrom (archivePath, attenuationLimit, std::move (denoiser));
        }
        catch (...)
        {
            return nullptr;
        }
    }

    std::vector<std::string> networkMembers()
    {
        return { "config.ini", "engine_weights.bin" };
    }

    bool Denoiser::attachNetworks (const ModelArchive& archive)
    {
        const auto& bytes = *archive.member ("engine_weights.bin");
        weights = engine::WeightCache::shared().weightsFor (bytes.data(), bytes.size(), precision,
                                                            engine::bestVariant());
        if (weights == nullptr)
            return false;
        networkState = std::make_unique<engine::StreamState>();
        networkState->reset();
        return true;
    }

    bool Denoiser::runNetworks (const inference::StreamFrame& request)
    {
        engine::StreamState* streams[1] { networkState.get() };
        const engine::FrameIo io[1] { frameIo (request) };
        bool succeeded[1] {};
        engine::FrameEngine::run (*weights, streams, 1, io, succeeded);
        return succeeded[0];
    }

    bool Denoiser::runsBeside (const Denoiser& other) const noexcept
    {
        return weights == other.weights;
    }

    void Denoiser::runPair (Denoiser& a, Denoiser& b, const inference::StreamFrame (&requests)[2], bool (&succeeded)[2])
    {
        engine::StreamState* streams[2] { a.networkState.get(), b.networkState.get() };
        const engine::FrameIo io[2] { frameIo (requests[0]), frameIo (requests[1]) };
        engine::FrameEngine::run (*a.weights, streams, 2, io, succeeded);
    }

    void Denoiser::resetNetworks() noexcept
    {
        if (networkState != nullptr)
            networkState->reset();
    }

    float Denoiser::networkLocalSnr() const noexcept
    {
        return networkState->lsnr;
    }

    int Denoiser::prepareNextFrames (Denoiser* const* states, int count) noexcept
    {
        int left = 0;
        for (int i = 0; i < count; ++i)
        {
            Denoiser* a = states[i];
            if (a == nullptr || a->gate.isResting())
                continue;
            Denoiser* b = i + 1 < count ? states[i + 1] : nullptr;
            if (b != nullptr && b != a && ! b->gate.isResting() && b->weights == a->weights)
            {
                engine::StreamState* pair[2] { a->networkState.get(), b->networkState.get() };
                engine::FrameEngine::prepare (*a->weights, pair, 2);
                left = std::max ({ left, a->aheadStepsLeft(), b->aheadStepsLeft() });
                ++i;
                continue;
            }
            left = std::max (left, a->prepareNextFrame());
        }
        return left;
    }

    int Denoiser::prepareNextFrame() noexcept
    {
        // A resting stream runs no networks; one that restarts is reset,
        // which drops whatever was prepared.
        if (gate.isResting())
            return 0;
        engine::StreamState* streams[1] { networkState.get() };
        engine::FrameEngine::prepare (*weights, streams, 1);
        return aheadStepsLeft();
    }

    int Denoiser::aheadStepsLeft() const noexcept
    {
        return engine::FrameEngine::aheadStepCount - networkState->aheadSteps;
    }
}
