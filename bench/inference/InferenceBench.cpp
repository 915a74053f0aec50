// One per-frame step of the three networks against the official
// full-sequence networks divided by their frame count, in the same run.
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "StepVariants.h"
#include "TestSetup.h"
#include "WavFile.h"

#include "inference/ModelRunner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace brevonix::bench
{
    using namespace brevonix::test;

    namespace
    {
        constexpr int frames = 300;
        bool globalThreadPools = false;   // --global-pools: one environment with shared pools

        const Ort::Env& environment()
        {
            static const bool loaded = inference::loadInferenceRuntimeFrom (BREVONIX_TEST_ORT_RUNTIME);
            static const Ort::Env env = [] {
                if (! loaded)
                    throw std::runtime_error ("inference runtime not loadable");
                if (! globalThreadPools)
                    return inference::createInferenceEnvironment();
                Ort::ThreadingOptions pools;
                pools.SetGlobalIntraOpNumThreads (1);
                pools.SetGlobalInterOpNumThreads (1);
                pools.SetGlobalSpinControl (0);
                return Ort::Env (pools, ORT_LOGGING_LEVEL_WARNING, "brevonix_vocal");
            }();
            return env;
        }

        const FeatureSequence& features()
        {
            static const FeatureSequence sequence = computeFeatures (readWavFirstChannel (audioPath ("noisy_snr0.wav")), 0, frames);
            return sequence;
        }

        void productionStep (benchmark::State& state)
        {
            inference::ModelRunner runner;
            if (! runner.createSessions (environment(), derivedPath ("enc_stream.onnx").c_str(), derivedPath ("erb_dec_stream.onnx").c_str(),
                                         derivedPath ("df_dec_stream.onnx").c_str()))
            {
                state.SkipWithError ("sessions not created");
                return;
            }
            std::vector<float> gains (32), coefs (960);
            int n = 0;
            for (auto _ : state)
            {
                runner.runNetworks (&features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data());
                benchmark::DoNotOptimize (coefs.data());
                n = (n + 1) % frames;
            }
        }

        void variantStep (benchmark::State& state, const StepVariant& variant)
        {
            VariantStep step (environment(), BREVONIX_TEST_NETWORK_DIR, variant);
            std::vector<float> gains (32), coefs (960);
            int n = 0;
            for (auto _ : state)
            {
                step.run (&features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data());
                benchmark::DoNotOptimize (coefs.data());
                n = (n + 1) % frames;
            }
        }

        // Reported time is per frame: each iteration runs all frames once.
        void fullSequencePerFrame (benchmark::State& state)
        {
            const auto& env = environment();
            auto enc = openSession (env, officialPath ("enc.onnx"));
            auto erbDec = openSession (env, officialPath ("erb_dec.onnx"));
            auto dfDec = openSession (env, officialPath ("df_dec.onnx"));
            TensorMap in { { "feat_erb", { { 1, 1, frames, 32 }, features().erb } }, { "feat_spec", { { 1, 2, frames, 96 }, std::vector<float> (2 * frames * 96) } } };
            for (int n = 0; n < frames; ++n)
                for (int c = 0; c < 2; ++c)
                    std::copy_n (features().spec.begin() + (n * 192 + c * 96), 96, in["feat_spec"].data.begin() + (c * frames * 96 + n * 96));
            for (auto _ : state)
            {
                const auto start = std::chrono::steady_clock::now();
                auto encoded = runSession (enc, in);
                auto m = runSession (erbDec, encoded);
                auto coefs = runSession (dfDec, encoded);
                benchmark::DoNotOptimize (coefs);
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                state.SetIterationTime (elapsed.count() / frames);
            }
        }

        std::vector<StepVariant> variants()
        {
            using S = Ort::SessionOptions;
            return {
                { "runtimeAllocatedOutputs", OutputMode::runtimeAllocated, nullptr },
                { "preboundOutputs", OutputMode::prebound, nullptr },
                { "ioBinding", OutputMode::ioBinding, nullptr },
                { "preboundNoMemPattern", OutputMode::prebound, [] (S& o) { o.DisableMemPattern(); } },
                { "preboundNoCpuArena", OutputMode::prebound, [] (S& o) { o.DisableCpuMemArena(); } },
                { "preboundNoSpinning", OutputMode::prebound, [] (S& o) { o.AddConfigEntry ("session.intra_op.allow_spinning", "0"); } },
                { "preboundSequential", OutputMode::prebound, [] (S& o) { o.SetExecutionMode (ExecutionMode::ORT_SEQUENTIAL); } },
                { "preboundExtendedOpt", OutputMode::prebound, [] (S& o) { o.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_EXTENDED); } },
                { "preboundBasicOpt", OutputMode::prebound, [] (S& o) { o.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_BASIC); } },
                { "preboundNoOpt", OutputMode::prebound, [] (S& o) { o.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_DISABLE_ALL); } },
            };
        }
    }
}

int main (int argc, char** argv)
{
    using namespace brevonix::bench;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp (argv[i], "--global-pools") == 0)
            globalThreadPools = true;

    benchmark::RegisterBenchmark ("RunNetworksStep", productionStep);
    benchmark::RegisterBenchmark ("FullSequencePerFrame", fullSequencePerFrame)->UseManualTime();
    for (const auto& variant : variants())
    {
        auto tuned = variant;
        if (globalThreadPools)
        {
            auto inner = variant.tune;
            tuned.tune = [inner] (Ort::SessionOptions& o) { o.DisablePerSessionThreads(); if (inner) inner (o); };
        }
        benchmark::RegisterBenchmark (("Step/" + variant.name).c_str(), [tuned] (benchmark::State& s) { variantStep (s, tuned); });
    }

    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
