// Real-time factor of one channel of the streaming-model path, and the heap
// allocations one frame makes on the calling thread.
#include "AllocationCounter.h"
#include "inference/InferenceRuntime.h"
#include "pipeline/ChannelEngine.h"
#include "pipeline/ModelRunnerNetworks.h"

#include <benchmark/benchmark.h>
#include <pocketfft_hdronly.hpp>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

// The FFT library's arrays come from aligned_alloc, which the shared counter
// does not see; they are counted here.
extern "C" void* __real_aligned_alloc (size_t, size_t);
static thread_local long alignedAllocations = 0;
// Counts on the calling thread, then forwards to __real_aligned_alloc; only calls that the link
// redirects to this symbol pass through here.
extern "C" void* __wrap_aligned_alloc (size_t alignment, size_t n)
{
    ++alignedAllocations;
    return __real_aligned_alloc (alignment, n);
}

namespace
{
    using namespace brevonix::pipeline;

    /** Heap allocations of this thread while it lives. */
    class FrameAllocations
    {
    public:
        // Adds the aligned allocations made since construction to the shared counter's figure: if
        // alignedAllocations was 5 at construction and is 7 now, 2 is added.
        long count() const { return counter.count() + alignedAllocations - alignedAtStart; }

    private:
        brevonix::test::AllocationCounter counter;
        // Snapshot taken when the object is built, so only later aligned allocations count.
        long alignedAtStart = alignedAllocations;
    };

    class NeutralNetworks : public FrameNetworks
    {
    public:
        void resetState() override {}
        // Runs no model: it writes fixed outputs (every gain 0.5, each group of 10 coefficients
        // zero except offset 4 set to 1), so the engine's own path is timed without inference.
        bool runNetworks (const float*, const float*, float* gains, float* coefs) override
        {
            std::fill (gains, gains + numErbBands, 0.5f);
            std::fill (coefs, coefs + coefsPerFrame, 0.0f);
            for (int k = 0; k < numDfBins; ++k)
                coefs[10 * k + 4] = 1.0f;
            return true;
        }
    };

    const Ort::Env& environment()
    {
        // Function-local statics: the runtime is loaded once per process. If loading fails, the
        // environment is a null Env, which tests false in makeEngine.
        static const bool loaded = brevonix::inference::loadInferenceRuntimeFrom (BREVONIX_BENCH_ORT_RUNTIME);
        static const Ort::Env env = loaded ? brevonix::inference::createInferenceEnvironment() : Ort::Env (nullptr);
        return env;
    }

    std::unique_ptr<ChannelEngine> makeEngine (bool realNetworks)
    {
        std::unique_ptr<FrameNetworks> networks;
        if (realNetworks)
        {
            auto runner = std::make_unique<ModelRunnerNetworks>();
            const std::string dir = BREVONIX_BENCH_NETWORK_DIR;
            // A missing runtime or any session that fails to open yields nullptr, which
            // processFrame reports as a skipped benchmark.
            if (! environment()
                || ! runner->runner.createSessions (environment(), (dir + "/enc_stream.onnx").c_str(),
                                                    (dir + "/erb_dec_stream.onnx").c_str(), (dir + "/df_dec_stream.onnx").c_str()))
                return nullptr;
            networks = std::move (runner);
        }
        else
        {
            networks = std::make_unique<NeutralNetworks>();
        }
        auto engine = std::make_unique<ChannelEngine> (std::move (networks));
        // Resets state before the first frame; both variants run with the same strength and
        // voiceProtect.
        engine->resetState();
        engine->strength = 0.75f;
        engine->voiceProtect = 0.85f;
        return engine;
    }

    std::vector<float> noise (int frames)
    {
        // Seed 1 gives every run the same frames * hopSize samples.
        std::mt19937 rng (1);
        std::normal_distribution<float> g (0.0f, 0.1f);
        std::vector<float> x ((size_t) frames * hopSize);
        for (auto& v : x)
            v = g (rng);
        return x;
    }

    void processFrame (benchmark::State& state, bool realNetworks)
    {
        auto engine = makeEngine (realNetworks);
        if (engine == nullptr)
        {
            state.SkipWithError ("networks not available");
            return;
        }
        const int frames = 200;
        auto signal = noise (frames);
        std::vector<float> out (hopSize);
        for (int n = 0; n < 10; ++n)   // past the start-up frames
            engine->processFrame (signal.data() + n * hopSize, out.data());

        long allocations = 0, counted = 0;
        int n = 0;
        for (auto _ : state)
        {
            FrameAllocations counter;
            // Cycles through the 200 frames so reads stay inside the signal; iteration 205 reads
            // frame 5.
            engine->processFrame (signal.data() + (n++ % frames) * hopSize, out.data());
            allocations += counter.count();
            ++counted;
            benchmark::DoNotOptimize (out.data());
        }
        // Seconds of processing per second of audio (one 10 ms frame per iteration).
        state.counters["rtf"] = benchmark::Counter ((double) state.iterations() * 0.01,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        // max(1, counted) avoids dividing by zero when no iteration ran.
        state.counters["allocs_per_frame"] = (double) allocations / (double) std::max (1L, counted);
    }

    /** A 960-point round trip as a per-call plan does it (the library's r2c/c2r). */
    void perCallTransform (benchmark::State& state)
    {
        auto x = noise (2);
        std::vector<std::complex<float>> spectrum (numBins);
        long allocations = 0, counted = 0;
        for (auto _ : state)
        {
            FrameAllocations counter;
            // The forward pass is unscaled and the inverse scales by 1 / fftSize, so x returns at
            // its own level for the next iteration; both passes use one thread.
            pocketfft::r2c<float> ({ (size_t) fftSize }, { sizeof (float) }, { sizeof (std::complex<float>) },
                                   0, pocketfft::FORWARD, x.data(), spectrum.data(), 1.0f, 1);
            pocketfft::c2r<float> ({ (size_t) fftSize }, { sizeof (std::complex<float>) }, { sizeof (float) },
                                   0, pocketfft::BACKWARD, spectrum.data(), x.data(), 1.0f / fftSize, 1);
            allocations += counter.count();
            ++counted;
        }
        state.counters["allocs_per_frame"] = (double) allocations / (double) std::max (1L, counted);
    }

    /** The same round trip through the engine's kept plan. */
    void keptPlanTransform (benchmark::State& state)
    {
        FrameDsp dsp;
        auto x = noise (2);
        std::vector<Complex> spectrum (numBins);
        long allocations = 0, counted = 0;
        for (auto _ : state)
        {
            FrameAllocations counter;
            dsp.analyse (x.data(), spectrum.data());
            // Synthesis writes into the second frame's samples, so the next analysis reads the
            // same start of x.
            dsp.synthesise (spectrum.data(), x.data() + hopSize);
            allocations += counter.count();
            ++counted;
        }
        state.counters["allocs_per_frame"] = (double) allocations / (double) std::max (1L, counted);
    }
}

// The real-network variant runs for at least 3 s, longer than the default minimum.
BENCHMARK_CAPTURE (processFrame, real_networks, true)->Unit (benchmark::kMicrosecond)->MinTime (3.0);
BENCHMARK_CAPTURE (processFrame, neutral_networks, false)->Unit (benchmark::kMicrosecond);
BENCHMARK (perCallTransform)->Unit (benchmark::kMicrosecond);
BENCHMARK (keptPlanTransform)->Unit (benchmark::kMicrosecond);
BENCHMARK_MAIN();
