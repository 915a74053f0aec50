// Real speech through the built bundle across our own BYPASS and the mode
// switch: nothing the denoiser held from before comes out again, and once the
// latency has passed the output is what a fresh instance makes of the input.
#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <ostream>
#include <thread>

namespace brevonix::hosted
{
    namespace
    {
        // The host rate and block size every instance is created and prepared with; run processes
        // in blocks of exactly this size.
        constexpr double rate = 48000.0;
        constexpr int blockSize = 256;
        // One second in samples at 48 kHz: audioFile skips this many samples, and every transition
        // point below is counted from it.
        constexpr int second = 48000;
        // Indices into the plug-in's getParameters() list; setParameter indexes that list
        // directly, so these must follow the plug-in's parameter order.
        constexpr int bypassIndex = 2, modeIndex = 3;
        constexpr float quietest = 1.0e-5f;   // -100 dBFS

        /** The file from its second second on, where the speech has begun. */
        std::vector<float> audioFile (const char* name)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (
                formats.createReaderFor (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile (name)));
            // A file that cannot be opened or read, or that is no longer than one second, gives an
            // empty vector.
            if (reader == nullptr || reader->lengthInSamples <= second)
                return {};
            // A mono buffer as long as the file less its first second.
            juce::AudioBuffer<float> buffer (1, (int) reader->lengthInSamples - second);
            // Reads from the file's sample `second` on into the buffer's start, taking only the
            // left channel of the file (useLeft true, useRight false).
            reader->read (&buffer, 0, buffer.getNumSamples(), second, true, false);
            return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
        }

        /** The first `speech` samples of the file, then silence up to `length`. */
        std::vector<float> speechThenSilence (const char* name, int speech, int length)
        {
            auto x = audioFile (name);
            // Cuts to `speech` samples, or keeps the whole file if it is shorter; the next resize
            // pads with zeros, so the result is always `length` long, even for a missing file.
            x.resize ((size_t) std::min (speech, (int) x.size()));
            x.resize ((size_t) length, 0.0f);
            return x;
        }

        // The 1e-20 floor keeps log10 away from zero, so a silent stretch reads -400 dBFS rather
        // than minus infinity.
        float dbfs (float peak) { return 20.0f * std::log10 (std::max (peak, 1.0e-20f)); }

        // Largest absolute sample in [from, to); an empty range gives 0.
        float peak (const std::vector<float>& x, int from, int to)
        {
            float largest = 0.0f;
            for (int i = from; i < to; ++i)
                largest = std::max (largest, std::abs (x[(size_t) i]));
            return largest;
        }

        // Wraps the change in a gesture and sets it through setValueNotifyingHost, as host
        // automation would. Mode values 0 and 1 arrive as the two ends of the normalised range.
        void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
        {
            auto* parameter = plugin.getParameters()[index];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (normalised);
            parameter->endChangeGesture();
        }

        /** A new instance in the given mode, prepared and past its first block. */
        std::unique_ptr<juce::AudioPluginInstance> instanceInMode (int mode, bool offline = false)
        {
            // The mode is set before prepareToPlay, so preparation already sees it; one silent
            // block then runs and messages are pumped, so whatever the plug-in posts to the
            // message thread after its first block is handled before the test's own audio.
            auto plugin = createPlugin (rate, blockSize);
            // True only for the offline export test, which tells the plug-in it is rendering
            // faster than real time.
            plugin->setNonRealtime (offline);
            setParameter (*plugin, modeIndex, (float) mode);
            plugin->prepareToPlay (rate, blockSize);
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            block.clear();
            plugin->processBlock (block, midi);
            pumpMessages (100);
            return plugin;
        }

        // A parameter change applied by run. run matches `sample` against block starts by
        // equality, so a change off a multiple of blockSize is never applied.
        struct Change
        {
            int sample;   // a block boundary
            int parameter;
            float value;
        };

        /** The mono input on both channels in host blocks, each change made
            just before its block; channel 0 of the output. */
        std::vector<float> run (juce::AudioPluginInstance& plugin, const std::vector<float>& x,
                                const std::vector<Change>& changes = {})
        {
            // Only whole blocks are processed, so a tail shorter than blockSize stays zero in
            // `out`: with 144000 input samples, 562 blocks run and the last 128 output samples are
            // zero.
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            std::vector<float> out (x.size());
            for (int start = 0; start + blockSize <= (int) x.size(); start += blockSize)
            {
                // Every change whose sample equals this block's start is applied, in list order,
                // before the block is processed.
                for (const auto& change : changes)
                    if (change.sample == start)
                        setParameter (plugin, change.parameter, change.value);
                for (int c = 0; c < 2; ++c)
                    block.copyFrom (c, 0, x.data() + start, blockSize);
                plugin.processBlock (block, midi);
                // Only channel 0 is returned; channel 1 carries the same input and is not checked.
                std::copy_n (block.getReadPointer (0), blockSize, out.data() + start);
            }
            return out;
        }

        enum class Transition
        {
            bypassReleaseOverSilence,   // speech, BYPASS on in it, silence, BYPASS off
            bypassReleaseOverSpeech,    // BYPASS on and off again in the middle of speech
            switchBackOverSilence       // speech, the other mode from the middle of it, silence, this mode again
        };

        struct TransitionCase
        {
            Transition transition;
            int mode;   // 0 Narration, 1 Vocal
        };

        std::string caseName (const ::testing::TestParamInfo<TransitionCase>& info)
        {
            // Indexed by the enum's value, so the names must stay in the enum's order.
            const char* names[] { "BypassReleaseOverSilence", "BypassReleaseOverSpeech", "SwitchBackOverSilence" };
            return std::string (names[(int) info.param.transition]) + (info.param.mode == 0 ? "Narration" : "Vocal");
        }

        // Lets GoogleTest print a TransitionCase by name in failure messages; the TestParamInfo is
        // built with index 0 only to reuse caseName.
        void PrintTo (const TransitionCase& c, std::ostream* os) { *os << caseName ({ c, 0 }); }

        class Transitions : public ::testing::TestWithParam<TransitionCase> {};

        TEST_P (Transitions, NothingHeldFromBeforeComesOutAgain)
        {
            const auto c = GetParam();
            const int other = 1 - c.mode;
            // 2 * 48000 / 256 is 375 whole blocks, so from is 96000 samples, exactly two seconds
            // and a block start where run applies the change; length is 144000.
            constexpr int from = 2 * second / blockSize * blockSize;       // the transition, a block boundary
            constexpr int length = from + second;

            std::vector<float> x;
            Change first {}, last {};   // into the transition, and the transition itself
            switch (c.transition)
            {
                case Transition::bypassReleaseOverSilence:
                    // 72000 samples (1.5 s) of speech, then silence to 144000. BYPASS goes on at
                    // 96000 - 35840 = 60160, inside the speech (3 * 48000 / 4 / 256 truncates to
                    // 140 blocks), and off at 96000, after half a second of silence.
                    x = speechThenSilence ("clean_freesound_33711.wav", from - second / 2, length);
                    first = { from - 3 * second / 4 / blockSize * blockSize, bypassIndex, 1.0f };
                    last = { from, bypassIndex, 0.0f };
                    break;
                case Transition::bypassReleaseOverSpeech:
                    x = audioFile ("noisy_snr0.wav");
                    x.resize ((size_t) length);
                    // BYPASS on at 96000 - 187 * 256 = 48128 and off at 96000, both in noisy
                    // speech, so the denoiser has to pick up speech that is still going.
                    first = { from - second / blockSize * blockSize, bypassIndex, 1.0f };
                    last = { from, bypassIndex, 0.0f };
                    break;
                case Transition::switchBackOverSilence:
                    x = speechThenSilence ("clean_freesound_33711.wav", from - second / 2, length);
                    // The other mode from 48128, in the speech, back to this mode at 96000, after
                    // the speech ended at 72000.
                    first = { from - second / blockSize * blockSize, modeIndex, (float) other };
                    last = { from, modeIndex, (float) c.mode };
                    break;
            }
            ASSERT_EQ ((int) x.size(), length) << "the speech files are missing";

            auto plugin = instanceInMode (c.mode);
            const auto y = run (*plugin, x, { first, last });
            // Read after the run, so it is the latency the instance reports at the end, in the
            // mode it ended in.
            const int latency = plugin->getLatencySamples();
            plugin->releaseResources();

            // From 12000 up to the first change (60160 or 48128), the stretch that ran in the
            // starting state.
            const float before = peak (y, second / 4, first.sample);
            // From the transition at 96000 to the end, which includes the zero tail run leaves
            // unprocessed.
            const float after = peak (y, from, length);
            std::cout << "[ figures  ] " << caseName ({ c, 0 }) << ": peak " << dbfs (before) << " dBFS before the transition, "
                      << dbfs (after) << " dBFS after it";
            EXPECT_GT (before, 0.01f) << "the speech came through before the transition";

            // In both silence cases the input after the transition is zeros, so any sample above
            // -100 dBFS from the transition on, with no allowance for latency, came from what the
            // denoiser held from before.
            if (c.transition != Transition::bypassReleaseOverSpeech)
            {
                std::cout << "\n";
                EXPECT_LE (after, quietest) << "peak " << dbfs (after) << " dBFS";
                return;
            }

            // A fresh instance on the same input, never bypassed.
            auto fresh = instanceInMode (c.mode);
            const auto expected = run (*fresh, x);
            fresh->releaseResources();

            float largest = 0.0f;
            int mismatches = 0;
            // Samples within the latency after the transition may still carry the bypass; from
            // from + latency on the output must equal the fresh instance's exactly, as any nonzero
            // difference counts.
            for (int i = from + latency; i < length; ++i)
            {
                const float d = std::abs (y[(size_t) i] - expected[(size_t) i]);
                largest = std::max (largest, d);
                mismatches += d != 0.0f ? 1 : 0;
            }
            std::cout << "; from the latency (" << latency << ") on, largest difference to a fresh instance "
                      << largest << " (" << mismatches << " samples differ)\n";
            EXPECT_EQ (mismatches, 0) << "largest difference " << largest;
        }

        INSTANTIATE_TEST_SUITE_P (BothModes, Transitions,
                                  ::testing::Values (TransitionCase { Transition::bypassReleaseOverSilence, 0 },
                                                     TransitionCase { Transition::bypassReleaseOverSilence, 1 },
                                                     TransitionCase { Transition::bypassReleaseOverSpeech, 0 },
                                                     TransitionCase { Transition::bypassReleaseOverSpeech, 1 },
                                                     TransitionCase { Transition::switchBackOverSilence, 0 },
                                                     TransitionCase { Transition::switchBackOverSilence, 1 }),
                                  caseName);

        // An export runs on its own thread, faster than real time, while the
        // message thread goes on: the automated mode switches land at their
        // blocks, so two exports of the same session are the same, and the
        // same as one during which the message thread did not run at all.
        TEST (OfflineRender, TwoExportsOfTheSameAutomatedSessionAreIdentical)
        {
            // The assertion catches a missing file here; 6 * 48000 is 1125 whole blocks, so the
            // resize keeps exactly 288000 samples.
            auto x = audioFile ("noisy_snr0.wav");
            ASSERT_GE ((int) x.size(), 6 * second);
            x.resize ((size_t) (6 * second / blockSize * blockSize));
            // Vocal from 96000 (two seconds) and back to Narration from 192000 (four seconds),
            // both block starts.
            const std::vector<Change> automation { { 2 * second / blockSize * blockSize, modeIndex, 1.0f },
                                                   { 4 * second / blockSize * blockSize, modeIndex, 0.0f } };

            // One export of the session: a fresh offline instance in Narration, rendered on its
            // own thread while this thread either pumps messages or only sleeps.
            auto exportOnce = [&] (bool messageThreadRuns)
            {
                auto plugin = instanceInMode (0, true);
                std::vector<float> y;
                // Set by the render thread and polled here; y is read only after join, which
                // orders the render thread's writes before it.
                std::atomic<bool> done { false };
                std::thread render ([&] {
                    y = run (*plugin, x, automation);
                    done = true;
                });
                while (! done)
                {
                    if (messageThreadRuns)
                        pumpMessages (2);
                    else
                        std::this_thread::sleep_for (std::chrono::milliseconds (2));
                }
                render.join();
                // After the render, pending messages are handled so the plug-in's report of its
                // final state reaches the host side.
                pumpMessages (100);
                // The session ends in mode 0, whose latency must then read 1920 samples (40 ms at
                // 48 kHz).
                EXPECT_EQ (plugin->getLatencySamples(), 1920) << "the host hears of the last switch";
                plugin->releaseResources();
                return y;
            };

            const auto first = exportOnce (true);
            const auto again = exportOnce (true);
            // The same session with no message pumping during the render must give the same
            // samples, so the mode switches cannot depend on the message thread.
            const auto unattended = exportOnce (false);

            // Counts positions where the two differ exactly; b must be at least as long as a,
            // which holds since each export is x.size() long.
            auto differing = [] (const std::vector<float>& a, const std::vector<float>& b)
            {
                int n = 0;
                for (size_t i = 0; i < a.size(); ++i)
                    n += a[i] != b[i] ? 1 : 0;
                return n;
            };
            std::cout << "[ figures  ] offline exports: " << differing (first, again) << " and "
                      << differing (first, unattended) << " samples differ\n";
            EXPECT_EQ (differing (first, again), 0);
            EXPECT_EQ (differing (first, unattended), 0);
        }
    }
}
