#include "TestNetworks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace brevonix::pipeline::testing
{
    TEST (FrameDspWindow, IsSymmetricAndPowerComplementary)
    {
        FrameDsp dsp;
        const auto& w = dsp.window();
        for (int i = 0; i < hopSize; ++i)
        {
            EXPECT_FLOAT_EQ (w[(size_t) i], w[(size_t) (fftSize - 1 - i)]);
            // Each sample's square plus the square of the sample one hop later must sum to 1. This
            // is what lets windowed frames overlapping by one hop add back to the input.
            EXPECT_NEAR (w[(size_t) i] * w[(size_t) i] + w[(size_t) (i + hopSize)] * w[(size_t) (i + hopSize)], 1.0f, 1e-6f);
        }
    }

    TEST (FrameDspAnalysis, MatchesTheScaledDiscreteFourierTransform)
    {
        FrameDsp dsp;
        const auto previous = noiseSignal (1, 3);
        const auto hop = noiseSignal (1, 4);
        std::array<Complex, numBins> spectrum {};
        dsp.analyse (previous.data(), spectrum.data());
        // Analysis keeps the previous hop, so the second call sees the hop from the first call
        // followed by the new one.
        dsp.analyse (hop.data(), spectrum.data());

        const auto& w = dsp.window();
        const double pi = 3.14159265358979323846;
        for (int k : { 0, 1, 17, 95, 240, 479, 480 })
        {
            double re = 0, im = 0;
            for (int i = 0; i < fftSize; ++i)
            {
                // The expected frame is the previous hop followed by the current hop, multiplied
                // by the window.
                const double x = (i < hopSize ? previous[(size_t) i] : hop[(size_t) (i - hopSize)]) * w[(size_t) i];
                re += x * std::cos (2 * pi * k * i / fftSize);
                im -= x * std::sin (2 * pi * k * i / fftSize);
            }
            // The engine's spectrum is the plain DFT divided by fftSize.
            EXPECT_NEAR (spectrum[(size_t) k].real(), re / fftSize, 1e-6) << "bin " << k;
            EXPECT_NEAR (spectrum[(size_t) k].imag(), im / fftSize, 1e-6) << "bin " << k;
        }
    }

    TEST (ChannelEngineTransform, NeutralStagesDelayByFiveHops)
    {
        auto engine = makeEngine<NeutralNetworks>();
        const auto input = noiseSignal (40);
        const auto output = runEngine (*engine, input);

        const size_t delay = (size_t) engineSampleDelay;
        // Pins the latency at 2400 samples, so any change to engineSampleDelay fails here first.
        ASSERT_EQ (delay, 2400u);
        float worst = 0.0f;
        // Output before the delay is startup and is not compared. The tolerance allows only float
        // rounding.
        for (size_t i = delay; i < input.size(); ++i)
            worst = std::max (worst, std::fabs (output[i] - input[i - delay]));
        EXPECT_LT (worst, 2e-6f);
    }

    TEST (ChannelEngineTransform, FirstFourCallsAfterResetAreExactZeros)
    {
        auto engine = makeEngine<NeutralNetworks>();
        const auto input = noiseSignal (30, 5);
        std::vector<float> out (hopSize);

        for (int round = 0; round < 2; ++round)   // fresh, then reset mid-stream
        {
            for (int n = 0; n < 8; ++n)
            {
                engine->processFrame (input.data() + (size_t) n * hopSize, out.data());
                const bool allZero = std::all_of (out.begin(), out.end(), [] (float v) { return v == 0.0f; });
                // Only calls 0 to 3 give exact zeros. In round 1 this shows that resetState
                // restores the same startup after the engine has already processed audio.
                EXPECT_EQ (allZero, n < 4) << "round " << round << " call " << n;
            }
            engine->resetState();
        }
    }

    TEST (ChannelEngineTransform, NetworksStartOnTheThirdFrame)
    {
        auto engine = makeEngine<NeutralNetworks>();
        // The cast is valid because makeEngine built the engine with NeutralNetworks.
        auto& networks = static_cast<NeutralNetworks&> (engine->networks());
        std::vector<float> hop (hopSize, 0.1f);
        // The networks first run on the third call, then once per call after that.
        const int expectedRuns[] = { 0, 0, 1, 2, 3 };
        for (int n = 0; n < 5; ++n)
        {
            engine->processFrame (hop.data(), hop.data());
            EXPECT_EQ (networks.runs, expectedRuns[n]) << "after call " << n;
        }
    }

    TEST (ChannelEngineTransform, AllZeroInputGivesAllZeroOutput)
    {
        // ScramblingNetworks gives nonzero gains and coefficients. An all-zero output therefore
        // shows that no network output can turn a silent input into sound.
        auto engine = makeEngine<ScramblingNetworks>();
        const auto output = runEngine (*engine, std::vector<float> ((size_t) 30 * hopSize, 0.0f));
        EXPECT_TRUE (std::all_of (output.begin(), output.end(), [] (float v) { return v == 0.0f; }));
    }

    TEST (ChannelEngineTransform, InPlaceEqualsSeparateBuffers)
    {
        auto inPlace = makeEngine<ScramblingNetworks>();
        auto separate = makeEngine<ScramblingNetworks>();
        // With strength 0.6 the output mixes the processed and unprocessed paths, so both paths
        // are compared.
        inPlace->strength = separate->strength = 0.6f;
        const auto input = noiseSignal (30, 9);

        const auto a = runEngine (*inPlace, input);
        std::vector<float> b (input.size());
        for (size_t f = 0; f < input.size(); f += hopSize)
            separate->processFrame (input.data() + f, b.data() + f);
        // Bitwise equality would fail if processFrame read any input sample after writing output
        // into the same buffer.
        EXPECT_EQ (a, b);
    }

    TEST (FrameDspSynthesis, IgnoresImaginaryPartsOfDcAndNyquist)
    {
        FrameDsp plain, disturbed;
        std::array<Complex, numBins> spectrum {};
        std::mt19937 rng (11);
        std::normal_distribution<float> g;
        for (auto& c : spectrum)
            c = Complex (g (rng), g (rng));
        // Zeroing these in the reference leaves withImaginary as the only spectrum with imaginary
        // parts in the first and last bins.
        spectrum[0].imag (0.0f);
        spectrum[numBins - 1].imag (0.0f);
        auto withImaginary = spectrum;
        withImaginary[0].imag (3.5f);
        withImaginary[numBins - 1].imag (-2.25f);

        std::vector<float> a (hopSize), b (hopSize);
        // The second call also compares the overlap carried over from the first call, which would
        // differ if those imaginary parts had leaked into it.
        for (int call = 0; call < 2; ++call)
        {
            plain.synthesise (spectrum.data(), a.data());
            disturbed.synthesise (withImaginary.data(), b.data());
            EXPECT_EQ (a, b) << "call " << call;
        }
        EXPECT_EQ (spectrum[0].imag(), 0.0f) << "synthesis must not modify its input";
    }
}
