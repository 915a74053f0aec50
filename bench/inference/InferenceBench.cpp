// One per-frame step of the three networks against the official
// full-sequence networks divided by their frame count, in the same run.
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "StepVariants.h"
#include "TestSetup.h"
#include "WavFile.h"

#include "inference/ModelRunner.h"

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstring>
#include <memory>
#include <string>

namespace brevonix::bench
{
    using namespace brevonix::test;

    namespace
    {
        // frames is the number of feature frames computed once. The step benchmarks cycle through
        // them, and it is also the sequence length of the full-sequence run.
        constexpr int frames = 300;
        bool globalThreadPools = false;   // --global-pools: one environment with shared pools

        // The environment is built on first use through function-local statics. globalThreadPools
        // is read inside the lambda, so main has to parse the flags before any benchmark runs. If
        // the runtime cannot be loaded, the exception leaves the first benchmark that asks for the
        // environment.
        const Ort::Env& environment()
        {
            static const bool loaded = inference::loadInferenceRuntimeFrom (BREVONIX_TEST_ORT_RUNTIME);
            static const Ort::Env env = [] {
                if (! loaded)
                    throw std::runtime_error ("inference runtime not loadable");
                if (! globalThreadPools)
                    return inference::createInferenceEnvironment();
                // These are global pools of one intra-op and one inter-op thread with spinning
                // off. Sessions only use them once per-session threads are disabled, which main
                // adds to every variant's tune.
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
            // The features are computed once from the noisy recording. erb holds 32 floats per
            // frame and spec holds 192 (two channels of 96 each), which is why the steps index
            // them with n * 32 and n * 192.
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
            // Each step writes 32 gains and 960 coefficients per frame.
            std::vector<float> gains (32), coefs (960);
            int n = 0;
            for (auto _ : state)
            {
                // n cycles 0..299 and wraps after frame 299, so the recurrent state keeps
                // receiving consecutive frames across iterations.
                runner.runNetworks (&features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data());
                benchmark::DoNotOptimize (coefs.data());
                n = (n + 1) % frames;
            }
        }

        // networkDir defaults to the test network directory; only the otherNetworks registration
        // passes a different one.
        void variantStep (benchmark::State& state, const StepVariant& variant, const std::string& networkDir = BREVONIX_TEST_NETWORK_DIR)
        {
            VariantStep step (environment(), networkDir, variant);
            std::vector<float> gains (32), coefs (960);
            int n = 0;
            for (auto _ : state)
            {
                step.run (&features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data());
                benchmark::DoNotOptimize (coefs.data());
                n = (n + 1) % frames;
            }
        }

        // Reported time is the process CPU time per frame (each iteration runs
        // all frames once), comparable with the CPU column of the steps on a
        // machine shared with other work.
        void fullSequencePerFrame (benchmark::State& state)
        {
            // All three sessions are opened once, outside the timed loop.
            const auto& env = environment();
            auto enc = openSession (env, officialPath ("enc.onnx"));
            auto erbDec = openSession (env, officialPath ("erb_dec.onnx"));
            auto dfDec = openSession (env, officialPath ("df_dec.onnx"));
            // feat_erb is used as computed, shaped [1, 1, frames, 32]. feat_spec has to be
            // transposed from 192 floats per frame into channel-major [1, 2, frames, 96]. For
            // example, frame 5, channel 1 starts at 5 * 192 + 96 and is copied to 1 * 300 * 96 + 5
            // * 96 = 29280.
            TensorMap in { { "feat_erb", { { 1, 1, frames, 32 }, features().erb } }, { "feat_spec", { { 1, 2, frames, 96 }, std::vector<float> (2 * frames * 96) } } };
            for (int n = 0; n < frames; ++n)
                for (int c = 0; c < 2; ++c)
                    std::copy_n (features().spec.begin() + (n * 192 + c * 96), 96, in["feat_spec"].data.begin() + (c * frames * 96 + n * 96));
            for (auto _ : state)
            {
                // std::clock counts process CPU time. The pass's time is divided by frames, so 0.6
                // s of CPU for one pass is reported as 2 ms per frame.
                const std::clock_t start = std::clock();
                auto encoded = runSession (enc, in);
                // Both decoders take the encoder's output map as their inputs.
                auto m = runSession (erbDec, encoded);
                auto coefs = runSession (dfDec, encoded);
                benchmark::DoNotOptimize (coefs);
                state.SetIterationTime (double (std::clock() - start) / CLOCKS_PER_SEC / frames);
            }
        }

        // Each variant names an output mode and an optional tune applied on top of the defaults
        // VariantStep sets (one intra-op thread, all optimisations). nullptr leaves those defaults
        // unchanged.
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
                { "preboundNoNchwcLayout", OutputMode::prebound, [] (S& o) { o.AddConfigEntry ("optimization.disable_specified_optimizers", "NchwcTransformer"); } },
                { "preboundDenormalsAsZero", OutputMode::prebound, [] (S& o) { o.AddConfigEntry ("session.set_denormal_as_zero", "1"); } },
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
    // The flags are read before benchmark::Initialize, and repeating one has no extra effect
    // because each check only ORs in.
    bool profile = false;   // --profile: also a step writing the runtime's per-node profile
    std::string otherNetworks;   // --other-networks=DIR: also a step on another derivation
    for (int i = 1; i < argc; ++i)
    {
        // The prefix is 17 characters long, so argv[i] + 17 is the directory that follows the
        // equals sign.
        if (std::strncmp (argv[i], "--other-networks=", 17) == 0)
            otherNetworks = argv[i] + 17;
        globalThreadPools = globalThreadPools || std::strcmp (argv[i], "--global-pools") == 0;
        profile = profile || std::strcmp (argv[i], "--profile") == 0;
    }
    if (! otherNetworks.empty())
        benchmark::RegisterBenchmark ("Step/otherNetworks", [otherNetworks] (benchmark::State& s) {
            variantStep (s, { "otherNetworks", OutputMode::prebound, nullptr }, otherNetworks);
        });
    if (profile)
        benchmark::RegisterBenchmark ("Step/profiled", [] (benchmark::State& s) {
            variantStep (s, { "profiled", OutputMode::prebound, [] (Ort::SessionOptions& o) { o.EnableProfiling ("inference_step_profile"); } });
        });

    benchmark::RegisterBenchmark ("RunNetworksStep", productionStep);
    // Manual time is per frame, so the iteration count is fixed rather than
    // derived from the minimum time (which would mean 300 times longer runs).
    benchmark::RegisterBenchmark ("FullSequencePerFrame", fullSequencePerFrame)->UseManualTime()->Iterations (20);
    // With global pools, each variant's tune is wrapped so per-session threads are disabled first
    // and the variant's own change is applied afterwards. The wrapper captures a copy of the
    // original tune, and a null one is skipped.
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

    // Initialize runs after every registration and consumes the library's own command-line flags.
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
