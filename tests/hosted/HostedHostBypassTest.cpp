// The host's own bypass button (the VST3 client's added "Bypass" parameter),
// driven the way the framework's VST3 hosting drives it from a DAW.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <ostream>

namespace brevonix::hosted
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;
        constexpr int blockSize = 256;

        struct BypassCase
        {
            int mode;   // 0 Narration, 1 Vocal
            double sampleRate;
        };

        void PrintTo (const BypassCase& c, std::ostream* os)
        {
            *os << (c.mode == 0 ? "Narration" : "Vocal") << " at " << c.sampleRate << " Hz";
        }

        std::string caseName (const ::testing::TestParamInfo<BypassCase>& info)
        {
            return std::string (info.param.mode == 0 ? "Narration" : "Vocal") + std::to_string ((int) info.param.sampleRate);
        }

        bool streamingPossible()
        {
            return bundleBinary().getSiblingFile ("libonnxruntime_bvx.so").existsAsFile();
        }

        int expectedLatency (const BypassCase& c)
        {
            const bool vocal = c.mode == 1 && streamingPossible();
            if (c.sampleRate == 44100.0)
                return vocal ? 2772 : 1890;
            return vocal ? 2880 : 1920;
        }

        void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
        {
            auto* parameter = plugin.getParameters()[index];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (normalised);
            parameter->endChangeGesture();
        }

        /** A prepared instance in the given mode, its latency already reported. */
        std::unique_ptr<juce::AudioPluginInstance> pluginInMode (const BypassCase& c, float strength = 0.0f)
        {
            auto plugin = createPlugin (c.sampleRate, blockSize);
            setParameter (*plugin, 0, strength);
            setParameter (*plugin, 3, (float) c.mode);
            plugin->prepareToPlay (c.sampleRate, blockSize);
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            block.clear();
            plugin->processBlock (block, midi);
            pumpMessages (100);
            return plugin;
        }

        /** Feeds `total` samples of the generated input in host blocks, bypassed
            by the host while `hostBypassed(sample)` holds at a block's start;
            returns channel 0's output (both channels are checked to agree). */
        std::vector<float> run (juce::AudioPluginInstance& plugin, int total,
                                const std::function<float (int)>& input,
                                const std::function<bool (int)>& hostBypassed)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            std::vector<float> out ((size_t) total);
            for (int start = 0; start < total; start += blockSize)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (c, i, input (start + i));
                if (hostBypassed (start))
                    plugin.processBlockBypassed (block, midi);
                else
                    plugin.processBlock (block, midi);
                for (int i = 0; i < blockSize && start + i < total; ++i)
                {
                    out[(size_t) (start + i)] = block.getSample (0, i);
                    EXPECT_EQ (block.getSample (1, i), block.getSample (0, i)) << "sample " << start + i;
                }
            }
            return out;
        }

        int peakIndex (const std::vector<float>& x, int from)
        {
            int best = from;
            for (int i = from; i < (int) x.size(); ++i)
                if (std::abs (x[(size_t) i]) > std::abs (x[(size_t) best]))
                    best = i;
            return best;
        }

        class HostBypass : public ::testing::TestWithParam<BypassCase> {};

        // A bypassed plug-in keeps its latency, or the track jumps ahead of the others.
        TEST_P (HostBypass, ImpulseComesOutAtTheReportedLatency)
        {
            const auto c = GetParam();
            auto plugin = pluginInMode (c);
            const int latency = plugin->getLatencySamples();
            ASSERT_EQ (latency, expectedLatency (c));

            const int impulseAt = 20 * blockSize + 17;   // well after the 20 ms fade into the bypass
            const int total = impulseAt + latency + 4 * blockSize;
            const auto out = run (*plugin, total,
                                  [&] (int i) { return i == impulseAt ? 1.0f : 0.0f; },
                                  [] (int) { return true; });
            plugin->releaseResources();

            const int peak = peakIndex (out, impulseAt - blockSize);
            std::cout << "[ figures  ] host bypass, " << (c.mode == 0 ? "Narration" : "Vocal") << " at "
                      << c.sampleRate << " Hz: reported latency " << latency << ", impulse delayed by "
                      << peak - impulseAt << " samples\n";
            EXPECT_EQ (peak - impulseAt, latency);
            EXPECT_NEAR (out[(size_t) peak], 1.0f, 1.0e-6f);
            for (int i = impulseAt - blockSize; i < total; ++i)
            {
                if (i != peak)
                {
                    ASSERT_NEAR (out[(size_t) i], 0.0f, 1.0e-6f) << "sample " << i;
                }
            }
        }

        // Engaging and releasing the host bypass on a smooth tone: both moves are
        // ramps, so no sample steps further than the tone itself and the ramp allow.
        TEST_P (HostBypass, EngagingAndReleasingRampsWithoutAStep)
        {
            const auto c = GetParam();
            auto plugin = pluginInMode (c, 1.0f);   // STRENGTH 100: the processed tone is far from the dry one
            const float amplitude = 0.25f;
            const double frequency = 220.0;
            const int second = (int) c.sampleRate;
            const int bypassFrom = (second / blockSize + 5) * blockSize, bypassTo = bypassFrom + (second / 2 / blockSize) * blockSize;
            const int total = bypassTo + second / 2;

            const auto out = run (*plugin, total,
                                  [&] (int i) { return amplitude * (float) std::sin (twoPi * frequency * i / c.sampleRate); },
                                  [&] (int start) { return start >= bypassFrom && start < bypassTo; });
            plugin->releaseResources();

            // The tone's own largest step, and what a 20 ms fade between two
            // versions of it of up to twice its amplitude apart can add.
            const float toneStep = amplitude * (float) (twoPi * frequency / c.sampleRate);
            const float fadeStep = 2.0f * amplitude / (0.02f * (float) c.sampleRate);
            const float bound = 1.5f * (toneStep + fadeStep);

            for (int edge : { bypassFrom, bypassTo })
            {
                float largest = 0.0f;
                int at = edge;
                for (int i = edge - blockSize; i < edge + (int) (0.03 * c.sampleRate); ++i)
                {
                    const float step = std::abs (out[(size_t) i] - out[(size_t) i - 1]);
                    if (step > largest)
                    {
                        largest = step;
                        at = i;
                    }
                }
                EXPECT_LE (largest, bound) << (edge == bypassFrom ? "engaging" : "releasing")
                                           << ": largest step at sample " << at << " (edge " << edge << ")";
            }
        }

        // While bypassed by the host the denoiser keeps running on the input, so
        // releasing the bypass after the input fell silent brings back silence,
        // not the tone the denoiser held from before the bypass.
        TEST_P (HostBypass, ReleasingPlaysNothingHeldFromBeforeTheBypass)
        {
            const auto c = GetParam();
            auto plugin = pluginInMode (c);
            const int second = (int) c.sampleRate;
            const int bypassFrom = (second / blockSize) * blockSize, silenceFrom = bypassFrom + 4 * blockSize;
            const int bypassTo = silenceFrom + (second / 2 / blockSize) * blockSize;
            const int total = bypassTo + second / 4;

            const auto out = run (*plugin, total,
                                  [&] (int i) { return i < silenceFrom ? 0.25f * (float) std::sin (twoPi * 220.0 * i / c.sampleRate) : 0.0f; },
                                  [&] (int start) { return start >= bypassFrom && start < bypassTo; });
            plugin->releaseResources();

            float largest = 0.0f;
            for (int i = bypassTo; i < total; ++i)
                largest = std::max (largest, std::abs (out[(size_t) i]));
            EXPECT_LT (largest, 1.0e-3f) << "after the release the output follows the silent input";
        }

        INSTANTIATE_TEST_SUITE_P (ModesAndRates, HostBypass,
                                  ::testing::Values (BypassCase { 0, 44100.0 }, BypassCase { 0, 48000.0 },
                                                     BypassCase { 1, 44100.0 }, BypassCase { 1, 48000.0 }),
                                  caseName);
    }
}
