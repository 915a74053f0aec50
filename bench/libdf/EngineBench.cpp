// One pass of the library's engine over the three networks, per kernel
// variant and weight precision, for one stream and for a stereo pair; and the
// same pass split into what can be done ahead (the GRUs' recurrent products,
// the c0 pathway's older taps) and what is left for the block that completes
// the frame. Back to back, these are floors; the paced one runs the steps and
// the pass in blocks a host's period apart, as a plug-in's run.
#include "engine/FrameEngine.h"
#include "engine/WeightCache.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
    using namespace brevonix::df::engine;

    struct Fixture
    {
        std::shared_ptr<const NetworkWeights> weights;
        std::unique_ptr<StreamState> states[2];
        std::vector<float> erb, spec, gains, coefs;
        FrameIo io[2];

        Fixture (KernelVariant variant, Precision precision)
        {
            static const auto bytes = WeightFile::readBytes (BENCH_ENGINE_WEIGHTS);
            weights = WeightCache::shared().weightsFor (bytes.data(), bytes.size(), precision, variant);
            erb.resize (2 * 32);
            spec.resize (2 * 192);
            gains.resize (2 * 32);
            coefs.resize (2 * 960);
            for (std::size_t i = 0; i < spec.size(); ++i)
                spec[i] = 0.1f * std::sin (0.37f * (float) i);
            for (std::size_t i = 0; i < erb.size(); ++i)
                erb[i] = -0.5f + 0.01f * (float) i;
            for (int s = 0; s < 2; ++s)
            {
                states[s] = std::make_unique<StreamState>();
                states[s]->reset();
                io[s] = { erb.data() + 32 * s, spec.data() + 192 * s, gains.data() + 32 * s, coefs.data() + 960 * s };
            }
        }
    };

    // How a host's blocks run it: each step ahead in its own 64-sample block
    // (1.33 ms apart at 48 kHz), then the completing pass, which alone is
    // timed. Between blocks the core idles or serves others, so the pass
    // finds what is left of its caches.
    enum class Pacing { backToBack, preparedAhead, paced };

    void pass (benchmark::State& state, KernelVariant variant, Precision precision, int streams, Pacing pacing)
    {
        Fixture f (variant, precision);
        if (f.weights == nullptr)
        {
            state.SkipWithError ("kernels not available on this CPU");
            return;
        }
        StreamState* s[2] { f.states[0].get(), f.states[1].get() };
        bool ok[2];
        for (auto _ : state)
        {
            if (pacing != Pacing::backToBack)
            {
                state.PauseTiming();
                const auto block = std::chrono::microseconds (1333);
                for (int step = 0; step < FrameEngine::aheadStepCount; ++step)
                {
                    if (pacing == Pacing::paced)
                        std::this_thread::sleep_for (block);
                    FrameEngine::prepare (*f.weights, s, streams);
                }
                if (pacing == Pacing::paced)
                    std::this_thread::sleep_for (block);
                state.ResumeTiming();
            }
            FrameEngine::run (*f.weights, s, streams, f.io, ok);
            benchmark::DoNotOptimize (f.coefs.data());
        }
        state.counters["weight MB"] = (double) f.weights->bytesPerPass() / 1e6;
    }

    void prepareOnly (benchmark::State& state, KernelVariant variant, Precision precision, int streams)
    {
        Fixture f (variant, precision);
        if (f.weights == nullptr)
        {
            state.SkipWithError ("kernels not available on this CPU");
            return;
        }
        StreamState* s[2] { f.states[0].get(), f.states[1].get() };
        for (auto _ : state)
        {
            for (int i = 0; i < streams; ++i)
                s[i]->aheadSteps = 0;
            for (int step = 0; step < FrameEngine::aheadStepCount; ++step)
                FrameEngine::prepare (*f.weights, s, streams);
        }
    }

    const int registered = [] {
        for (auto variant : { KernelVariant::reference, KernelVariant::avx2, KernelVariant::avx512, KernelVariant::avx512vnni })
            for (auto precision : { Precision::fp32, Precision::fp16, Precision::int8, Precision::int8GruInputs, Precision::int8Grus })
                for (int streams : { 1, 2 })
                {
                    const std::string name = std::string (nameOf (variant)) + "/" + nameOf (precision) + "/" + (streams == 2 ? "stereo" : "mono");
                    benchmark::RegisterBenchmark (("Pass/" + name).c_str(), pass, variant, precision, streams, Pacing::backToBack)->Unit (benchmark::kMicrosecond);
                    benchmark::RegisterBenchmark (("PassAfterPrepare/" + name).c_str(), pass, variant, precision, streams, Pacing::preparedAhead)->Unit (benchmark::kMicrosecond);
                    benchmark::RegisterBenchmark (("PacedPassAfterPrepare/" + name).c_str(), pass, variant, precision, streams, Pacing::paced)
                        ->Unit (benchmark::kMicrosecond)->Iterations (300);
                    benchmark::RegisterBenchmark (("Prepare/" + name).c_str(), prepareOnly, variant, precision, streams)->Unit (benchmark::kMicrosecond);
                }
        return 0;
    }();
}

BENCHMARK_MAIN();
