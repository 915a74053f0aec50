// Cost of the stream adapter's rate conversion for one channel, both ways
// (host rate to 48 kHz and back) per 10 ms frame, to set beside the cost of
// the frame itself (processFrame in ChannelEngineBench).
#include "host/Resampler.h"
#include "host/ResamplerKernel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace
{
    using brevonix::Resampler;
    using brevonix::ResamplerKernel;

    void convertOneChannel (benchmark::State& state, double hostRate)
    {
        static ResamplerKernel kernel;
        kernel.build();

        // Same exact ratio as the adapter: host samples per 48 kHz sample.
        const auto hostMilli = (std::int64_t) std::llround (hostRate * 1000.0);
        const std::int64_t engineMilli = 48000000;
        const auto common = std::gcd (hostMilli, engineMilli);
        const std::int64_t R = 2 * (hostMilli / common), D = 2 * (engineMilli / common);

        const int frame = 480;
        const int maxIn = (int) std::ceil ((frame + 2 * ResamplerKernel::halfLength + 2) * std::max (1.0, (double) R / D)) + 8;
        Resampler in, out;
        in.prepare (kernel, R, D, 0, maxIn);
        out.prepare (kernel, D, R, 0, frame);

        std::mt19937 rng (1);
        std::normal_distribution<float> g (0.0f, 0.1f);
        std::vector<float> host ((size_t) hostRate);
        for (auto& v : host)
            v = g (rng);
        std::vector<float> engineFrame ((size_t) frame), back ((size_t) maxIn);

        size_t read = 0;
        for (auto _ : state)
        {
            const int needed = in.inputNeededFor (frame);
            if (read + (size_t) needed > host.size())
                read = 0;
            in.push (host.data() + read, needed);
            read += (size_t) needed;
            in.pull (engineFrame.data(), frame);
            out.push (engineFrame.data(), frame);
            out.pull (back.data(), std::min (out.available(), (int) back.size()));
            benchmark::DoNotOptimize (back.data());
        }
        // Seconds of processing per second of audio (one 10 ms frame per iteration).
        state.counters["rtf"] = benchmark::Counter ((double) state.iterations() * 0.01,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}

BENCHMARK_CAPTURE (convertOneChannel, host_44100, 44100.0)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (convertOneChannel, host_96000, 96000.0)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (convertOneChannel, host_22050, 22050.0)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (convertOneChannel, host_192000, 192000.0)->Unit (benchmark::kMicrosecond);
