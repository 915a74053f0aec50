// A host that starts again, with a new prepare (before a bounce, on a
// transport restart, a buffer-size change) or only by stopping processing
// (the plug-in's reset), must hear exactly what a new instance gives.
#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <gtest/gtest.h>

namespace brevonix::hosted
{
    namespace
    {
        // Reads at most seconds * 48000 samples of the file's first channel, whatever the file's
        // own rate, and never more than the file holds; returns empty when the file cannot be
        // opened.
        std::vector<float> audioExcerpt (const char* name, double seconds)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (
                formats.createReaderFor (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile (name)));
            if (reader == nullptr)
                return {};
            const int length = (int) std::min<juce::int64> (reader->lengthInSamples, (juce::int64) (seconds * 48000));
            juce::AudioBuffer<float> buffer (1, length);
            reader->read (&buffer, 0, length, 0, true, false);
            return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + length);
        }

        /** Left and right differ, so a channel that leaks into the other shows. */
        std::vector<std::vector<float>> stream (juce::AudioPluginInstance& plugin, const std::vector<float>& left,
                                                const std::vector<float>& right, int blockSize)
        {
            // Both outputs are sized from left, so right must be at least as long; the reversed
            // copies used below always match the originals' length.
            std::vector<std::vector<float>> out (2, std::vector<float> (left.size()));
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            for (size_t start = 0; start < left.size(); start += (size_t) blockSize)
            {
                const int n = (int) std::min ((size_t) blockSize, left.size() - start);
                // Shrinks to n for the last partial block without reallocating, so no samples past
                // the input's end are processed.
                block.setSize (2, n, false, false, true);
                block.copyFrom (0, 0, left.data() + start, n);
                block.copyFrom (1, 0, right.data() + start, n);
                plugin.processBlock (block, midi);
                for (int c = 0; c < 2; ++c)
                    std::copy_n (block.getReadPointer (c), n, out[(size_t) c].data() + start);
            }
            return out;
        }

        /** The saved state of an instance in the given mode, so that a new
            instance starts in that mode before its first prepare. */
        juce::MemoryBlock stateInMode (float mode)
        {
            // Parameter 3 is Mode; processing one block and pumping messages after setting it lets
            // the change reach the processor before the state is saved.
            auto plugin = createPlugin (48000.0, 512);
            plugin->getParameters()[3]->setValueNotifyingHost (mode);
            juce::AudioBuffer<float> silence (2, 512);
            silence.clear();
            juce::MidiBuffer midi;
            plugin->prepareToPlay (48000.0, 512);
            plugin->processBlock (silence, midi);
            pumpMessages (100);
            juce::MemoryBlock state;
            plugin->getStateInformation (state);
            // Only the saved bytes survive; the instance is released and destroyed on return.
            plugin->releaseResources();
            return state;
        }

        // State is restored before prepareToPlay, so the instance is already in the saved mode
        // when it first prepares.
        std::unique_ptr<juce::AudioPluginInstance> preparedInstance (const juce::MemoryBlock& state, double rate)
        {
            auto plugin = createPlugin (rate, 512);
            plugin->setStateInformation (state.getData(), (int) state.getSize());
            plugin->prepareToPlay (rate, 512);
            return plugin;
        }

        /** Stops and restarts processing through the VST3 interface alone,
            which the plug-in's client answers with reset(). */
        void stopAndRestartProcessing (juce::AudioPluginInstance& plugin)
        {
            // Visitor that picks the VST3 component pointer out of the hosted instance; other
            // kinds of instance leave it null, which the ASSERT below catches.
            struct ComponentOf : juce::ExtensionsVisitor
            {
                void visitVST3Client (const VST3Client& client) override
                {
                    component = static_cast<Steinberg::Vst::IComponent*> (client.getIComponentPtr());
                }
                Steinberg::Vst::IComponent* component = nullptr;
            } visitor;
            plugin.getExtensions (visitor);
            auto* component = visitor.component;
            // A fatal gtest assertion in a void helper returns from the helper only; the calling
            // test goes on running and records the failure.
            ASSERT_NE (component, nullptr);
            Steinberg::Vst::IAudioProcessor* processor = nullptr;
            // queryInterface adds a reference on success, which the release at the end gives back;
            // setProcessing false then true is a stop and start with no new prepare.
            ASSERT_EQ (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, (void**) &processor), Steinberg::kResultOk);
            EXPECT_EQ (processor->setProcessing (false), Steinberg::kResultOk);
            EXPECT_EQ (processor->setProcessing (true), Steinberg::kResultOk);
            processor->release();
        }

        // name becomes the test suffix, rate is used for both creation and prepare, and mode is
        // Mode's normalised value, 0 for Narration and 1 for Vocal.
        struct RestartCase { const char* name; double rate; float mode; };

        class HostedRestart : public ::testing::TestWithParam<RestartCase> {};

        TEST_P (HostedRestart, GivesExactlyWhatANewInstanceGives)
        {
            const auto& c = GetParam();
            const auto speech = audioExcerpt ("noisy_snr0.wav", 2.0);
            const auto other = audioExcerpt ("noise_freesound_573577.wav", 3.0);
            ASSERT_FALSE (speech.empty());
            ASSERT_FALSE (other.empty());
            // The reversed copies give the right channel different content from the left, so a
            // leak between channels would change either output.
            const std::vector<float> speechReversed (speech.rbegin(), speech.rend());
            const std::vector<float> otherReversed (other.rbegin(), other.rend());
            // Every instance below starts from this one saved state, so all of them share the same
            // parameters.
            const auto state = stateInMode (c.mode);

            auto fresh = preparedInstance (state, c.rate);
            // Exact float comparison holds because mode is 0 or 1, and a restore that missed Mode
            // would show here first.
            ASSERT_EQ (fresh->getParameters()[3]->getValue(), c.mode);
            // The reference: the speech through an instance that has heard nothing before.
            const auto expected = stream (*fresh, speech, speechReversed, 512);

            {
                SCOPED_TRACE ("a new prepare");
                auto used = preparedInstance (state, c.rate);
                // The other recording runs first, so anything the instance keeps from past input
                // must be cleared by the restart for the outputs to match.
                stream (*used, other, otherReversed, 512);
                used->releaseResources();
                // Release then prepare at the same rate and block size, as a host does before a
                // bounce or a transport restart.
                used->prepareToPlay (c.rate, 512);
                const auto out = stream (*used, speech, speechReversed, 512);
                // Exact equality: any leftover of the earlier audio would show up as a difference.
                EXPECT_EQ (out[0], expected[0]);
                EXPECT_EQ (out[1], expected[1]);
            }
            {
                SCOPED_TRACE ("processing stopped and restarted");
                auto used = preparedInstance (state, c.rate);
                stream (*used, other, otherReversed, 512);
                // Restarts without a new prepare; the client answers this with reset(), which
                // alone must clear the history.
                stopAndRestartProcessing (*used);
                const auto out = stream (*used, speech, speechReversed, 512);
                EXPECT_EQ (out[0], expected[0]);
                EXPECT_EQ (out[1], expected[1]);
            }
        }

        // Both modes at both rates, four instantiations in all.
        INSTANTIATE_TEST_SUITE_P (ModesAndRates, HostedRestart, ::testing::Values (
            RestartCase { "Narration48k", 48000.0, 0.0f },
            RestartCase { "Narration44k", 44100.0, 0.0f },
            RestartCase { "Vocal48k", 48000.0, 1.0f },
            RestartCase { "Vocal44k", 44100.0, 1.0f }),
            [] (const auto& info) { return std::string (info.param.name); });
    }
}
