// Layouts as a host negotiates them through the VST3 interface, and a mono
// track's layout (one input, two outputs) as Ardour gives it.
#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace brevonix::hosted
{
    namespace
    {
        using Set = juce::AudioChannelSet;

        // Builds a layout with exactly one input bus and one output bus, the only shape these
        // tests offer to setBusesLayout.
        juce::AudioProcessor::BusesLayout layoutOf (const Set& in, const Set& out)
        {
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (in);
            layout.outputBuses.add (out);
            return layout;
        }

        // One negotiated offer: the channel sets for the single input and output bus, whether the
        // plug-in must accept them, and a name that becomes the test's suffix.
        struct Offer { const char* name; Set in, out; bool accepted; };

        class HostedLayoutOffer : public ::testing::TestWithParam<Offer> {};

        TEST_P (HostedLayoutOffer, IsAnsweredThroughTheBusArrangement)
        {
            const auto& offer = GetParam();
            auto plugin = createPlugin();
            // setBusesLayout returns whether the layout was taken; only then must the channel
            // totals match the offer, e.g. mono to stereo gives 1 input and 2 outputs.
            EXPECT_EQ (plugin->setBusesLayout (layoutOf (offer.in, offer.out)), offer.accepted);
            if (offer.accepted)
            {
                EXPECT_EQ (plugin->getTotalNumInputChannels(), offer.in.size());
                EXPECT_EQ (plugin->getTotalNumOutputChannels(), offer.out.size());
            }
        }

        // Accepted: mono in with stereo out, and 5.1 on both sides. Refused: stereo folded to
        // mono, and mono spread to 5.1.
        INSTANTIATE_TEST_SUITE_P (Offers, HostedLayoutOffer, ::testing::Values (
            Offer { "MonoToStereo", Set::mono(), Set::stereo(), true },
            Offer { "StereoToMono", Set::stereo(), Set::mono(), false },
            Offer { "FivePointOne", Set::create5point1(), Set::create5point1(), true },
            Offer { "MonoToFivePointOne", Set::mono(), Set::create5point1(), false }),
            [] (const auto& info) { return std::string (info.param.name); });

        // Reads 2 * 48000 samples of the recording's first channel; it returns empty when the file
        // cannot be opened, so the test stops at its ASSERT.
        std::vector<float> speechExcerpt()
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (
                formats.createReaderFor (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("noisy_snr0.wav")));
            if (reader == nullptr)
                return {};
            const int length = 2 * 48000;
            juce::AudioBuffer<float> buffer (1, length);
            reader->read (&buffer, 0, length, 0, true, false);
            return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + length);
        }

        /** Processes the voice on channel 0 of a buffer of `channels`; the
            others hold what a host may leave in an output buffer. */
        std::vector<std::vector<float>> run (juce::AudioPluginInstance& plugin, int channels, const std::vector<float>& voice)
        {
            constexpr int block = 512;
            // One output vector per channel, each as long as the voice, filled block by block.
            std::vector<std::vector<float>> out ((size_t) channels, std::vector<float> (voice.size()));
            juce::AudioBuffer<float> buffer (channels, block);
            juce::MidiBuffer midi;
            for (size_t start = 0; start < voice.size(); start += block)
            {
                const int n = (int) std::min ((size_t) block, voice.size() - start);
                // Shrinks the buffer to n for the last partial block (no reallocation), so
                // processBlock never sees samples past the voice's end.
                buffer.setSize (channels, n, false, false, true);
                buffer.copyFrom (0, 0, voice.data() + start, n);
                // Extra channels get a repeating 7-step pattern, 0.3 * k - 0.9 for k = 0..6,
                // running from -0.9 to 0.9, standing for stale host data that must not reach the
                // output.
                for (int c = 1; c < channels; ++c)
                    for (int i = 0; i < n; ++i)
                        buffer.setSample (c, i, 0.3f * (float) ((start + (size_t) i) % 7) - 0.9f);
                // processBlock works in place, so after the call the buffer holds the output on
                // every channel.
                plugin.processBlock (buffer, midi);
                for (int c = 0; c < channels; ++c)
                    std::copy_n (buffer.getReadPointer (c), n, out[(size_t) c].data() + start);
            }
            return out;
        }

        // The one input is denoised once and leaves on both outputs; what the
        // host left in the second output buffer is never read.
        TEST (HostedMonoToStereo, DenoisesTheVoiceOnceOntoBothOutputs)
        {
            const auto voice = speechExcerpt();
            ASSERT_FALSE (voice.empty());

            // A mono-to-mono instance gives the reference: the voice denoised once on its one
            // channel.
            auto mono = createPlugin (48000.0, 512);
            ASSERT_TRUE (mono->setBusesLayout (layoutOf (Set::mono(), Set::mono())));
            mono->prepareToPlay (48000.0, 512);
            const auto reference = run (*mono, 1, voice);

            auto monoToStereo = createPlugin (48000.0, 512);
            ASSERT_TRUE (monoToStereo->setBusesLayout (layoutOf (Set::mono(), Set::stereo())));
            monoToStereo->prepareToPlay (48000.0, 512);
            // Both layouts must report the same latency, so the track stays aligned whichever
            // layout the host picks.
            EXPECT_EQ (monoToStereo->getLatencySamples(), mono->getLatencySamples());
            const auto out = run (*monoToStereo, 2, voice);

            // Exact equality on both outputs: the second channel must be a copy of the single
            // denoised signal, with no trace of the pattern put in it.
            EXPECT_EQ (out[0], reference[0]);
            EXPECT_EQ (out[1], reference[0]);
        }
    }
}
