// Buses, layouts, latency and audio through the hosted bundle.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace brevonix::hosted
{
    namespace
    {
        constexpr double twoPi = 6.283185307179586;

        // Wraps the change in a begin/end gesture so the host sees a complete edit; the index is
        // the parameter's position in getParameters().
        void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
        {
            auto* parameter = plugin.getParameters()[index];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (normalised);
            parameter->endChangeGesture();
        }

        /** Runs a sine through the plug-in in host blocks; returns the RMS of
            each channel over the second half of the output. */
        std::vector<double> runSine (juce::AudioPluginInstance& plugin, int channels, double sampleRate,
                                     int blockSize, int totalSamples, float amplitude)
        {
            juce::AudioBuffer<float> block (channels, blockSize);
            juce::MidiBuffer midi;
            std::vector<double> energy ((size_t) channels, 0.0);
            int counted = 0;

            // The sample count is rounded up to whole blocks, and the sine phase uses the absolute
            // index start + i, so the tone is continuous across blocks; 48000 samples in
            // 256-sample blocks runs 188 blocks and ends at sample 48128.
            for (int start = 0; start < totalSamples; start += blockSize)
            {
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (c, i, amplitude * (float) std::sin (twoPi * 440.0 * (start + i) / sampleRate));

                // Processed in place: the same buffer carries the input in and the output back.
                plugin.processBlock (block, midi);

                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < blockSize; ++i)
                    {
                        const float y = block.getSample (c, i);
                        if (! std::isfinite (y))
                            throw std::runtime_error ("non-finite output sample");
                        // Only blocks starting at or after half the total count are measured; at
                        // 48000 and 256 the first counted block starts at 24064, giving 94 blocks
                        // or 24064 samples, so the start-up period, including the reported
                        // latency, is left out.
                        if (start >= totalSamples / 2)
                            energy[(size_t) c] += (double) y * y;
                    }
                if (start >= totalSamples / 2)
                    counted += blockSize;
            }

            for (auto& e : energy)
                e = std::sqrt (e / std::max (1, counted));
            return energy;
        }

        TEST (HostedBuses, StereoInputAndOutputNamedAndActive)
        {
            auto plugin = createPlugin();
            ASSERT_EQ (plugin->getBusCount (true), 1);
            ASSERT_EQ (plugin->getBusCount (false), 1);

            auto* input = plugin->getBus (true, 0);
            auto* output = plugin->getBus (false, 0);
            EXPECT_EQ (input->getName(), "Input");
            EXPECT_EQ (output->getName(), "Output");
            EXPECT_EQ (input->getCurrentLayout(), juce::AudioChannelSet::stereo());
            EXPECT_EQ (output->getCurrentLayout(), juce::AudioChannelSet::stereo());
            EXPECT_TRUE (input->isEnabled());
            EXPECT_TRUE (output->isEnabled());
        }

        TEST (HostedBuses, NoMidiAndNoTail)
        {
            auto plugin = createPlugin();
            EXPECT_FALSE (plugin->acceptsMidi());
            EXPECT_FALSE (plugin->producesMidi());
            EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
            EXPECT_TRUE (plugin->hasEditor());
        }

        // The host sample rate and the latency the plug-in must report at it.
        struct LatencyCase
        {
            double sampleRate;
            int librarySamples;
        };

        // Lets gtest print each case as its rate instead of raw bytes.
        void PrintTo (const LatencyCase& c, std::ostream* os) { *os << c.sampleRate << " Hz"; }

        class HostedLatency : public ::testing::TestWithParam<LatencyCase> {};

        TEST_P (HostedLatency, LibraryPathLatencyAtHostRate)
        {
            const auto [rate, expected] = GetParam();
            auto plugin = createPlugin (rate, 512);
            // createPlugin and prepareToPlay both receive the rate; the reported latency is
            // checked only after prepareToPlay.
            plugin->prepareToPlay (rate, 512);
            EXPECT_EQ (plugin->getLatencySamples(), expected);
            plugin->releaseResources();
        }

        // The name generator turns each rate into a test name such as 44100.
        INSTANTIATE_TEST_SUITE_P (Rates, HostedLatency,
                                  ::testing::Values (LatencyCase { 44100.0, 1890 },
                                                     LatencyCase { 48000.0, 1920 },
                                                     LatencyCase { 96000.0, 4093 }),
                                  [] (const auto& info) { return std::to_string ((int) info.param.sampleRate); });

        // The same instance is prepared three times at different rates, with releaseResources in
        // between, so the latency must be recomputed on each prepare rather than fixed when the
        // plug-in is created.
        TEST (HostedLatency, FollowsARateChangeOnTheSameInstance)
        {
            auto plugin = createPlugin (48000.0, 512);
            plugin->prepareToPlay (48000.0, 512);
            EXPECT_EQ (plugin->getLatencySamples(), 1920);
            plugin->releaseResources();
            plugin->prepareToPlay (96000.0, 512);
            EXPECT_EQ (plugin->getLatencySamples(), 4093);
            plugin->releaseResources();
            plugin->prepareToPlay (44100.0, 512);
            EXPECT_EQ (plugin->getLatencySamples(), 1890);
            plugin->releaseResources();
        }

        // A mode change reaches the processor through the host's parameter
        // queue with the next block; the new latency must reach the host.
        TEST (HostedLatency, FollowsTheModeThroughTheHost)
        {
            // The 2772-sample latency is expected only when this library file sits next to the
            // module binary; otherwise the mode switch must leave the latency at 1890.
            const bool streamingPossible = bundleBinary().getSiblingFile ("libonnxruntime_bvx.so").existsAsFile();
            auto plugin = createPlugin (44100.0, 512);
            plugin->prepareToPlay (44100.0, 512);
            ASSERT_EQ (plugin->getLatencySamples(), 1890);

            juce::AudioBuffer<float> block (2, 512);
            juce::MidiBuffer midi;
            // Sets the parameter, then runs one silent block so the queued change reaches the
            // processor, then pumps messages so that a latency change reported from there can
            // arrive before the check.
            const auto switchTo = [&] (float mode)
            {
                setParameter (*plugin, 3, mode);
                block.clear();
                plugin->processBlock (block, midi);
                pumpMessages (100);
            };

            switchTo (1.0f);
            EXPECT_EQ (plugin->getLatencySamples(), streamingPossible ? 2772 : 1890);
            switchTo (0.0f);
            EXPECT_EQ (plugin->getLatencySamples(), 1890);
            plugin->releaseResources();
        }

        struct LayoutCase
        {
            const char* label;
            juce::AudioChannelSet set;
            double sampleRate;
        };

        void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.label; }

        class HostedLayout : public ::testing::TestWithParam<LayoutCase> {};

        // With STRENGTH at 0 the denoiser leaves a steady tone close to its
        // level, so whatever engine runs, the signal must come through.
        TEST_P (HostedLayout, AcceptedAndProcessedOnEveryChannel)
        {
            const auto& layoutCase = GetParam();
            auto plugin = createPlugin (layoutCase.sampleRate, 256);

            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (layoutCase.set);
            layout.outputBuses.add (layoutCase.set);
            // Support is checked before the layout is applied, so a rejection shows which step
            // failed.
            ASSERT_TRUE (plugin->checkBusesLayoutSupported (layout));
            ASSERT_TRUE (plugin->setBusesLayout (layout));

            // Mono runs one channel and stereo runs two, and the plug-in must report that count on
            // both the input and output sides.
            const int channels = layoutCase.set.size();
            EXPECT_EQ (plugin->getTotalNumInputChannels(), channels);
            EXPECT_EQ (plugin->getTotalNumOutputChannels(), channels);

            setParameter (*plugin, 0, 0.0f);
            plugin->prepareToPlay (layoutCase.sampleRate, 256);
            const int total = (int) layoutCase.sampleRate;   // one second
            const float amplitude = 0.25f;
            const auto rms = runSine (*plugin, channels, layoutCase.sampleRate, 256, total, amplitude);
            plugin->releaseResources();

            for (int c = 0; c < channels; ++c)
            {
                SCOPED_TRACE (c);
                // A 0.25-amplitude sine has an RMS of 0.25/√2 ≈ 0.177, so each channel must land
                // between about 0.088 and 0.265.
                EXPECT_GT (rms[(size_t) c], amplitude / std::sqrt (2.0) * 0.5);
                EXPECT_LT (rms[(size_t) c], amplitude / std::sqrt (2.0) * 1.5);
            }
        }

        INSTANTIATE_TEST_SUITE_P (Layouts, HostedLayout,
                                  ::testing::Values (LayoutCase { "mono48k", juce::AudioChannelSet::mono(), 48000.0 },
                                                     LayoutCase { "mono44k", juce::AudioChannelSet::mono(), 44100.0 },
                                                     LayoutCase { "stereo48k", juce::AudioChannelSet::stereo(), 48000.0 }),
                                  [] (const auto& info) { return std::string (info.param.label); });

        TEST (HostedBypass, PluginBypassCrossfadesToTheAlignedInput)
        {
            auto plugin = createPlugin (48000.0, 256);
            // Index 2 is set to 1.0 before prepareToPlay, so bypass is on from the first block.
            setParameter (*plugin, 2, 1.0f);
            plugin->prepareToPlay (48000.0, 256);
            const float amplitude = 0.25f;
            const auto rms = runSine (*plugin, 2, 48000.0, 256, 48000, amplitude);
            plugin->releaseResources();
            // With bypass on, the second half must match the input sine's RMS of about 0.177 to
            // within 0.001, which a gain change or a lost channel would break.
            for (auto value : rms)
                EXPECT_NEAR (value, amplitude / std::sqrt (2.0), 1.0e-3);
        }
    }
}
