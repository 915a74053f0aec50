// The networks of a Denoiser in the inference runtime, as the library ran
// them before it had its own engine: built only for the benchmarks, which
// measure both in one run.
#include "Denoiser.h"
#include "ModelArchive.h"
#include "inference/InferenceRuntime.h"
#include "inference/SessionCache.h"

namespace brevonix::df
{
    namespace
    {
        inference::ModelBytes bytesOf (const std::vector<unsigned char>& member)
        {
            return { member.data(), member.size() };
        }
    }

    std::vector<std::string> networkMembers()
    {
        return { "config.ini", "enc.onnx", "erb_dec.onnx", "df_dec.onnx" };
    }

    bool Denoiser::attachNetworks (const ModelArchive& archive)
    {
        // Without the runtime not even an empty runtime handle may be made.
        if (inference::processEnvironment() == nullptr)
            return false;
        if (! runner.attachSessions (inference::SessionCache::shared().sessionsFor (bytesOf (*archive.member ("enc.onnx")),
                                                                                  bytesOf (*archive.member ("erb_dec.onnx")),
                                                                                  bytesOf (*archive.member ("df_dec.onnx")))))
            return false;
        return pairRunner.attachSessions (runner.sharedSessions());
    }

    bool Denoiser::runNetworks (const inference::StreamFrame& r)
    {
        return runner.runNetworks (r.erbFeatures, r.complexFeatures, r.gainsOut, r.coefsOut);
    }

    bool Denoiser::runsBeside (const Denoiser& other) const noexcept
    {
        return runner.sharedSessions() == other.runner.sharedSessions();
    }

    void Denoiser::runPair (Denoiser& a, Denoiser& b, const inference::StreamFrame (&requests)[2], bool (&succeeded)[2])
    {
        std::array<bool, 2> both {};
        a.pairRunner.runTwoRunners (a.runner, b.runner, { requests[0], requests[1] }, both);
        succeeded[0] = both[0];
        succeeded[1] = both[1];
    }

    void Denoiser::resetNetworks() noexcept
    {
        try
        {
            runner.resetState();
        }
        catch (...)
        {
        }
    }

    float Denoiser::networkLocalSnr() const noexcept
    {
        return runner.localSnr();
    }

    // The runtime has no step of a frame to do ahead.
    int Denoiser::prepareNextFrame() noexcept
    {
        return 0;
    }

    int Denoiser::prepareNextFrames (Denoiser* const*, int) noexcept
    {
        return 0;
    }
}
