// The library path's cost per channel: our DeepFilterNet library alone, and
// behind the engine host (parameter pushes, hand-over checks, delay line).
#include "DeepFilterApi.h"
#include "MallocCounter.h"
#include "host/EngineHost.h"
#include "inference/InferenceRuntime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    // 480 samples at 48 kHz make a 10 ms frame.
    constexpr double frameSeconds = 480.0 / 48000.0;

    std::vector<float> testSignal (size_t n)
    {
        // Speech-like: a few harmonics under noise.
        std::vector<float> x (n);
        unsigned seed = 1;
        for (size_t i = 0; i < n; ++i)
        {
            // A linear congruential step. seed >> 8 keeps the top 24 bits, and dividing by 2^24
            // gives [0, 1), so the noise lies in [-0.05, 0.05).
            seed = seed * 1664525u + 1013904223u;
            const float noise = ((float) (seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
            // The two sines have amplitudes 0.2 and 0.1, so together with the noise a sample stays
            // below 0.35 in magnitude.
            x[i] = 0.2f * std::sin (0.0262f * (float) i) + 0.1f * std::sin (0.0785f * (float) i) + noise;
        }
        return x;
    }

    // Each iteration processes one frame, so dividing by iterations gives allocations per frame.
    void reportPerFrame (benchmark::State& state, long allocations, int channels)
    {
        const double frames = (double) state.iterations();
        state.counters["allocs_per_frame"] = benchmark::Counter ((double) allocations / frames);
        // As a rate with kInvert, the counter becomes measured time over seconds of audio per
        // channel. For example, 0.1 ms per 10 ms mono frame reports 0.01.
        state.counters["rtf_per_channel"] = benchmark::Counter (frames * frameSeconds * channels,
                                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void LibraryFrame (benchmark::State& state)
    {
        DFState* df = df_create (BENCH_MODEL_ARCHIVE, 75.0f, nullptr);
        // df_create returns null when the archive cannot be used, and the benchmark is then
        // skipped.
        if (df == nullptr)
        {
            state.SkipWithError ("model archive not usable");
            return;
        }
        df_set_post_filter_beta (df, 0.0075f);
        const auto signal = testSignal (480 * 500);
        std::vector<float> out (480);
        size_t frame = 0;
        // Twenty warm-up frames run untimed, and frame continues from 20 into the loop.
        for (int warm = 0; warm < 20; ++warm, ++frame)
            df_process_frame (df, const_cast<float*> (signal.data() + 480 * frame), out.data());

        long allocations = 0;
        for (auto _ : state)
        {
            const long before = brevonix::bench::allocationCount();
            brevonix::bench::armAllocationCount (true);
            // frame wraps over 500 frames (5 s of signal). The const_cast is there because
            // df_process_frame takes a non-const input pointer.
            df_process_frame (df, const_cast<float*> (signal.data() + 480 * (frame++ % 500)), out.data());
            brevonix::bench::armAllocationCount (false);
            // Only heap calls made while counting is armed, around df_process_frame, are added.
            allocations += brevonix::bench::allocationCount() - before;
            benchmark::DoNotOptimize (out.data());
        }
        reportPerFrame (state, allocations, 1);
        df_free (df);
    }
    BENCHMARK (LibraryFrame)->Unit (benchmark::kMicrosecond)->MinTime (2.0);

    // Two channels' states in turn, as the engine host runs them (they share
    // one set of sessions, so the caches hold the weights once).
    void LibraryFrameTwoStatesInTurn (benchmark::State& state)
    {
        DFState* dfs[2] = { df_create (BENCH_MODEL_ARCHIVE, 75.0f, nullptr), df_create (BENCH_MODEL_ARCHIVE, 75.0f, nullptr) };
        if (dfs[0] == nullptr || dfs[1] == nullptr)
        {
            state.SkipWithError ("model archive not usable");
            return;
        }
        const auto signal = testSignal (480 * 500);
        std::vector<float> out (480);
        size_t frame = 0;
        for (auto _ : state)
        {
            float* in = const_cast<float*> (signal.data() + 480 * (frame % 500));
            // Frame parity picks the state, so each state receives every other frame of the
            // signal.
            df_process_frame (dfs[frame++ & 1], in, out.data());
            benchmark::DoNotOptimize (out.data());
        }
        // Allocations are not counted here, so 0 is reported. The channel count is 1 because each
        // iteration is one frame of one state.
        reportPerFrame (state, 0, 1);
        df_free (dfs[0]);
        df_free (dfs[1]);
    }
    BENCHMARK (LibraryFrameTwoStatesInTurn)->Unit (benchmark::kMicrosecond)->MinTime (2.0);

    // What df_create costs: with no other state alive, and beside a state
    // made from the same archive (as a mode switch builds its new set while
    // the old one still plays).
    void StateCreation (benchmark::State& state)
    {
        // range(0) is the argument given by Arg(0) or Arg(1) at registration.
        const bool besideAnother = state.range (0) != 0;
        DFState* existing = besideAnother ? df_create (BENCH_MODEL_ARCHIVE, 75.0f, nullptr) : nullptr;
        if (besideAnother && existing == nullptr)
        {
            state.SkipWithError ("model archive not usable");
            return;
        }
        for (auto _ : state)
        {
            DFState* df = df_create (BENCH_MODEL_ARCHIVE, 75.0f, nullptr);
            if (df == nullptr)
            {
                state.SkipWithError ("model archive not usable");
                break;
            }
            // Freeing happens with timing paused, so only df_create is measured.
            state.PauseTiming();
            df_free (df);
            state.ResumeTiming();
        }
        df_free (existing);
    }
    BENCHMARK (StateCreation)->ArgName ("beside_another")->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Iterations (10);

    // The plug-in has its runtime loaded by the time its engine host runs.
    bool loadHostRuntime()
    {
        return brevonix::inference::loadInferenceRuntimeFrom (BENCH_RUNTIME_LIBRARY);
    }

    void EngineHostLibraryPathStereo (benchmark::State& state)
    {
        // The result is ignored; if the runtime did not load, the bind or install check below is
        // where the benchmark gets skipped.
        loadHostRuntime();
        brevonix::EngineHost host;
        if (! host.bindLibrary (BENCH_DF_LIBRARY) || ! host.installInitialSet (0, BENCH_MODEL_ARCHIVE))
        {
            state.SkipWithError ("library or model archive not usable");
            return;
        }
        // The host is prepared for 48 kHz, 480-sample blocks and two channels.
        host.prepare (48000.0, 480, 2);
        const auto signal = testSignal (480 * 500);
        std::vector<float> left (480), right (480);
        float* channels[] = { left.data(), right.data() };
        size_t frame = 0;

        long allocations = 0;
        for (auto _ : state)
        {
            std::copy_n (signal.data() + 480 * (frame % 500), 480, left.data());
            // Both channels receive the same frame, because frame is only incremented after the
            // second copy reads it.
            std::copy_n (signal.data() + 480 * (frame++ % 500), 480, right.data());
            const long before = brevonix::bench::allocationCount();
            brevonix::bench::armAllocationCount (true);
            // The parameters are set inside the counted region, so their pushes are included in
            // the allocation count and the time.
            host.strength = 0.75f;
            host.voiceProtect = 0.85f;
            host.processFrames (channels, 2, 480);
            brevonix::bench::armAllocationCount (false);
            allocations += brevonix::bench::allocationCount() - before;
        }
        // Two channels are passed, so the real-time factor is per channel: the time is divided by
        // twice the audio duration.
        reportPerFrame (state, allocations, 2);
    }
    BENCHMARK (EngineHostLibraryPathStereo)->Unit (benchmark::kMicrosecond)->MinTime (2.0);

    // From the request (a click) to the end of the crossfade, with the audio
    // thread running in real time.
    void ModeSwitchToEndOfCrossfade (benchmark::State& state)
    {
        loadHostRuntime();
        brevonix::EngineHost host;
        if (! host.bindLibrary (BENCH_DF_LIBRARY) || ! host.installInitialSet (0, BENCH_MODEL_ARCHIVE))
        {
            state.SkipWithError ("library or model archive not usable");
            return;
        }
        // Slot 1 gets the same archive as slot 0, so each switch moves between identical models.
        // The first request goes to slot 1.
        host.setModelPath (1, BENCH_MODEL_ARCHIVE);
        host.prepare (48000.0, 480, 2);
        std::vector<float> left (480, 0.0f), right (480, 0.0f);
        float* channels[] = { left.data(), right.data() };
        int slot = 1;

        for (auto _ : state)
        {
            const auto click = std::chrono::steady_clock::now();
            host.requestModel (slot);
            slot ^= 1;
            auto nextFrame = click;
            // Frames are pumped on an absolute 10 ms schedule from the click, so sleeping does not
            // accumulate drift, until isSwitching reports the crossfade finished.
            while (host.isSwitching())
            {
                host.processFrames (channels, 2, 480);
                nextFrame += std::chrono::microseconds (10000);
                std::this_thread::sleep_until (nextFrame);
            }
            // The elapsed time includes the sleeps, so it is wall time from the request to the end
            // of the crossfade.
            const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - click).count();
            state.SetIterationTime (seconds);
        }
    }
    BENCHMARK (ModeSwitchToEndOfCrossfade)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
}

BENCHMARK_MAIN();
