// The stream adapter's rate conversion at host rates other than 48 kHz, with
// engines that leave the audio unchanged (or only delay it), so whatever the
// output differs from the input by is the conversion's own doing.
#include "AllocationCounter.h"
#include "ProcessorHarness.h"
#include "host/StreamAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

using brevonix::StreamAdapter;

namespace
{
    /** Delays every channel by a fixed number of 48 kHz samples (none: identity). */
    struct DelayingEngine : brevonix::FrameEngine
    {
        explicit DelayingEngine (int delaySamples = 0, bool streamingPath = false) : delay (delaySamples), streaming (streamingPath) {}

        void prepare (double, int, int) override
        {
            for (auto& line : lines)
                line.assign ((size_t) delay + 480, 0.0f);
        }

        void processFrames (float* const* data, int channels, int samples) noexcept override
        {
            ++frames;
            if (delay == 0)
                return;
            for (int c = 0; c < channels; ++c)
            {
                auto& line = lines[(size_t) c];
                std::copy_n (data[c], samples, line.begin() + delay);
                std::copy_n (line.begin(), samples, data[c]);
                std::copy (line.begin() + samples, line.end(), line.begin());
            }
        }

        bool hasStreamingPath() const noexcept override { return streaming; }

        int delay;
        bool streaming;
        int frames = 0;
        std::vector<float> lines[2];
    };

    /** Streams one signal per channel through the adapter in blocks of the given sizes, cycled. */
    std::vector<std::vector<float>> stream (StreamAdapter& adapter, const std::vector<std::vector<float>>& input,
                                            const std::vector<int>& blockSizes)
    {
        const int channels = (int) input.size();
        const int length = (int) input[0].size();
        std::vector<std::vector<float>> output (input.size(), std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> buffer (channels, 1);
        size_t which = 0;
        for (int pos = 0; pos < length;)
        {
            const int n = std::min (blockSizes[which++ % blockSizes.size()], length - pos);
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, input[(size_t) c].data() + pos, n);
            adapter.process (buffer, channels);
            for (int c = 0; c < channels; ++c)
                std::copy_n (buffer.getReadPointer (c), n, output[(size_t) c].data() + pos);
            pos += n;
        }
        return output;
    }

    std::vector<float> sine (double rate, double frequency, double amplitude, int length)
    {
        std::vector<float> x ((size_t) length);
        for (int i = 0; i < length; ++i)
            x[(size_t) i] = (float) (amplitude * std::sin (2.0 * M_PI * frequency * i / rate + 0.3));
        return x;
    }

    struct SineFit
    {
        double levelDb;    // fitted amplitude against the input's
        double thdnDb;     // everything but the fitted sine, against the sine
    };

    /** Least-squares fit of a sine of the known frequency (and a constant) to x[from, from + count). */
    SineFit fitSine (const std::vector<float>& x, int from, int count, double rate, double frequency, double amplitude)
    {
        double cc = 0, ss = 0, cs = 0, c1 = 0, s1 = 0, xc = 0, xs = 0, x1 = 0;
        const double w = 2.0 * M_PI * frequency / rate;
        for (int i = from; i < from + count; ++i)
        {
            const double c = std::cos (w * i), s = std::sin (w * i), v = x[(size_t) i];
            cc += c * c; ss += s * s; cs += c * s; c1 += c; s1 += s;
            xc += v * c; xs += v * s; x1 += v;
        }
        // Normal equations for a·cos + b·sin + d, solved by Cramer's rule.
        const double m[3][3] = { { cc, cs, c1 }, { cs, ss, s1 }, { c1, s1, (double) count } };
        const double r[3] = { xc, xs, x1 };
        const auto det = [] (const double a[3][3])
        {
            return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                 + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
        };
        double solved[3];
        for (int k = 0; k < 3; ++k)
        {
            double mk[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    mk[i][j] = j == k ? r[i] : m[i][j];
            solved[k] = det (mk) / det (m);
        }
        double residual = 0;
        for (int i = from; i < from + count; ++i)
        {
            const double e = x[(size_t) i] - (solved[0] * std::cos (w * i) + solved[1] * std::sin (w * i) + solved[2]);
            residual += e * e;
        }
        const double fitted = std::hypot (solved[0], solved[1]);
        const double sinePower = fitted * fitted / 2.0 * count;
        return { 20.0 * std::log10 (fitted / amplitude), 10.0 * std::log10 (std::max (residual, 1.0e-30) / sinePower) };
    }

    double rms (const std::vector<float>& x, int from, int count)
    {
        double sum = 0;
        for (int i = from; i < from + count; ++i)
            sum += (double) x[(size_t) i] * x[(size_t) i];
        return std::sqrt (sum / count);
    }

    /** A raised-cosine pulse 4 ms wide: well inside every rate's pass band. */
    std::vector<float> pulse (double rate, int length, int at)
    {
        std::vector<float> x ((size_t) length, 0.0f);
        const int half = (int) std::lround (0.002 * rate);
        for (int i = -half; i <= half; ++i)
            x[(size_t) (at + i)] = (float) (0.5 + 0.5 * std::cos (M_PI * i / half));
        return x;
    }

    /** Centre of mass of the pulse in the output, measured from `at`. */
    double pulseDelay (const std::vector<float>& y, int at)
    {
        double weighted = 0, total = 0;
        for (int i = at; i < (int) y.size(); ++i)
        {
            weighted += (double) (i - at) * y[(size_t) i];
            total += y[(size_t) i];
        }
        return weighted / total;
    }

    const std::vector<int> oddBlocks { 512, 1, 333, 4096, 7, 480, 1000 };

    std::string rateName (const ::testing::TestParamInfo<double>& info)
    {
        return std::to_string ((int) info.param);
    }
}

class RateConversion : public ::testing::TestWithParam<double> {};

// Sines anywhere in the pass band come back at their level with nothing
// added: no alias or image products, no level loss in the top octave, and no
// sample dropped or repeated at frame boundaries (a jump in phase at every
// frame would show here as a -20 to -30 dB residual).
TEST_P (RateConversion, SinesInThePassBandComeBackClean)
{
    const double rate = GetParam();
    const double top = 0.45 * std::min (rate, 48000.0);
    DelayingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (rate, 4096);
    ASSERT_TRUE (adapter.isResampling());

    const int latency = adapter.latencyForBase (480);
    const int settle = latency + (int) (0.05 * rate);
    const int analysed = (int) (0.25 * rate);
    const double amplitude = 0.5;
    for (double f : { 997.0, 0.2 * top, 0.5 * top, 0.8 * top, top })
    {
        const auto x = sine (rate, f, amplitude, settle + analysed);
        const auto y = stream (adapter, { x }, oddBlocks)[0];
        const auto fit = fitSine (y, settle, analysed, rate, f, amplitude);
        std::printf ("rate %6.0f  %8.1f Hz  level %+8.4f dB  THD+N %7.1f dB\n", rate, f, fit.levelDb, fit.thdnDb);
        EXPECT_LE (fit.thdnDb, -80.0) << f << " Hz";
        EXPECT_NEAR (fit.levelDb, 0.0, 0.1) << f << " Hz";
    }
}

// Both channels run through their own converters; a stereo pair with
// different content must come out as each would alone.
TEST_P (RateConversion, ChannelsAreConvertedIndependently)
{
    const double rate = GetParam();
    const int length = (int) (0.2 * rate);
    const auto left = sine (rate, 0.3 * std::min (rate, 48000.0), 0.5, length);
    const auto right = sine (rate, 0.05 * std::min (rate, 48000.0), 0.25, length);

    DelayingEngine stereoEngine, monoEngine;
    StreamAdapter stereo (stereoEngine), mono (monoEngine);
    stereo.prepare (rate, 512);
    mono.prepare (rate, 512);
    const auto both = stream (stereo, { left, right }, oddBlocks);
    const auto alone = stream (mono, { right }, oddBlocks);
    EXPECT_EQ (both[1], alone[0]);
}

// The converter's delay is folded into the reported latency: a pulse comes
// out at the latency the host is told, to within half a sample, on both
// paths (their 48 kHz delays are not whole numbers of host samples at every
// rate, so neither may be rounded on its own).
TEST_P (RateConversion, PulseComesOutAtTheReportedLatency)
{
    const double rate = GetParam();
    struct PathCase { int engineDelay; bool streaming; int mode; };
    for (const auto path : { PathCase { 0, false, -1 },
                             PathCase { StreamAdapter::libraryLatencyBase - 480, false, 0 },
                             PathCase { StreamAdapter::streamingLatencyBase - 480, true, 1 } })
    {
        DelayingEngine engine (path.engineDelay, path.streaming);
        StreamAdapter adapter (engine);
        adapter.prepare (rate, 512);
        const int reported = path.mode < 0 ? adapter.latencyForBase (480) : adapter.latencyFor (path.mode);

        const int at = (int) (0.1 * rate) + 17;
        const int length = at + reported + (int) (0.05 * rate);
        const auto y = stream (adapter, { pulse (rate, length, at) }, oddBlocks)[0];
        const double measured = pulseDelay (y, at);
        std::printf ("rate %6.0f  engine delay %4d  pulse after %10.3f  reported %5d\n", rate, path.engineDelay, measured, reported);
        EXPECT_NEAR (measured, reported, 0.5) << "engine delay " << path.engineDelay;
    }
}

// Processing allocates nothing once prepared, for any block up to the
// announced size.
TEST_P (RateConversion, ProcessingDoesNotAllocate)
{
    const double rate = GetParam();
    DelayingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (rate, 1024);
    juce::AudioBuffer<float> buffer (2, 1024);
    long allocations = 0;
    for (int round = 0; round < 40; ++round)
        for (int n : { 1024, 1, 441, 1000, 17 })
        {
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (c, i, 0.1f * std::sin (0.01f * (float) (i + 31 * round)));
            brevonix::test::AllocationCounter counter;
            adapter.process (buffer, 2);
            allocations += counter.count();
        }
    EXPECT_EQ (allocations, 0);
}

INSTANTIATE_TEST_SUITE_P (HostRates, RateConversion,
                          ::testing::Values (8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44056.0, 44100.0, 47952.0,
                                             48048.0, 88200.0, 96000.0, 176400.0, 192000.0),
                          rateName);

class HighRateConversion : public ::testing::TestWithParam<double> {};

// Above 24 kHz the engine has no room: such content must neither fold back
// into the audio band on the way in nor come back as anything on the way out.
TEST_P (HighRateConversion, ContentAbove24kHzIsRemoved)
{
    const double rate = GetParam();
    DelayingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (rate, 512);
    const int settle = adapter.latencyForBase (480) + (int) (0.05 * rate);
    const int analysed = (int) (0.2 * rate);
    for (double where : { 0.02, 0.1, 0.5, 0.95 })   // of the way from 24 kHz to the host's Nyquist frequency
    {
        const double f = 24000.0 + where * (rate / 2.0 - 24000.0);
        const auto x = sine (rate, f, 0.5, settle + analysed);
        const auto y = stream (adapter, { x }, oddBlocks)[0];
        const double attenuation = 20.0 * std::log10 (std::max (rms (y, settle, analysed), 1.0e-12) / rms (x, settle, analysed));
        std::printf ("rate %6.0f  %8.1f Hz  out %7.1f dB\n", rate, f, attenuation);
        EXPECT_LE (attenuation, -80.0) << f << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P (HostRates, HighRateConversion, ::testing::Values (48048.0, 88200.0, 96000.0, 176400.0, 192000.0), rateName);

class UnusableRate : public ::testing::TestWithParam<double> {};

// A rate the converter cannot serve must neither hang nor read out of
// bounds: the audio passes through delayed by exactly the reported latency.
TEST_P (UnusableRate, PassesTheAudioThroughAtTheReportedLatency)
{
    const double rate = GetParam();
    for (bool streaming : { false, true })
    {
        DelayingEngine engine (0, streaming);
        StreamAdapter adapter (engine);
        adapter.prepare (rate, 512);
        const int latency = adapter.latencyFor (1);
        ASSERT_GE (latency, 0);
        ASSERT_LE (latency, 100000);

        std::mt19937 rng (3);
        std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
        std::vector<float> x (6000);
        for (auto& v : x)
            v = dist (rng);
        const auto y = stream (adapter, { x, x }, { 512, 1, 4096, 77 });
        for (int i = 0; i < (int) x.size(); ++i)
            ASSERT_EQ (y[0][(size_t) i], i < latency ? 0.0f : x[(size_t) (i - latency)]) << "rate " << rate << ", sample " << i;
        EXPECT_EQ (y[1], y[0]);
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, UnusableRate,
                          ::testing::Values (0.0, -44100.0, std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(), 1.0, 10.0e6),
                          [] (const auto& info) { return std::to_string (info.index); });

// The same through the processor as a host would drive it: prepared at such a
// rate it reports a latency it keeps, whatever the block sizes.
TEST_P (UnusableRate, TheProcessorPassesTheAudioThroughAtItsReportedLatency)
{
    brevonix::test::ProcessorHarness h;
    h.prepare (GetParam(), 512);
    const int latency = h.processor->getLatencySamples();
    ASSERT_GE (latency, 0);
    ASSERT_LE (latency, 100000);

    std::mt19937 rng (5);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> x (latency + 4000);
    for (auto& v : x)
        v = dist (rng);
    for (int block : { 512, 1, 300 })
    {
        h.prepare (GetParam(), 512);
        const auto y = h.run ({ x, x }, block);
        for (int i = 0; i < (int) x.size(); ++i)
            ASSERT_EQ (y[0][(size_t) i], i < latency ? 0.0f : x[(size_t) (i - latency)]) << "block " << block << ", sample " << i;
    }
}
