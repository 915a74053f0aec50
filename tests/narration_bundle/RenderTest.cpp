/*
 * Runs the render tool as a child process on a noisy recording with the built bundle as its
 * plugin, and checks its output against the clean recording. Outputs land in one temporary folder
 * that is shared by the whole suite and deleted at suite teardown. A static cache keyed by the
 * argument list means each distinct argument list is rendered once per process, and later tests
 * reuse the result. Quality is scored as SI-SDR against the clean file. Output changes between
 * settings are measured as RMS differences relative to a reference output.
 */
#include "BundleHost.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>

namespace brevonix::narration
{
    // brevonix-render as a user runs it, scored against the clean recording.
    class NarrationRender : public ::testing::Test
    {
    protected:
        // Runs once after every test in the suite, so every cached render's file is still on disk
        // while the tests run.
        static void TearDownTestSuite() { folder().deleteRecursively(); }

        static juce::File folder()
        {
            // The static lambda runs only on the first call, so all renders share one directory
            // for the life of the process.
            static const juce::File f = [] {
                auto dir = juce::File::createTempFile ("renders");
                dir.createDirectory();
                return dir;
            }();
            return f;
        }

        static juce::File input() { return juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("noisy_snr0.wav"); }

        /** The rendered output for these arguments (rendered once per argument list). */
        static const std::vector<float>& render (const juce::StringArray& arguments)
        {
            // Static and keyed by the space-joined arguments, so a list used by several tests is
            // rendered only once. For example, narration at strength 100 and voice protect 100 is
            // rendered by the first test and reused by the third.
            static std::map<juce::String, std::vector<float>> cache;
            const auto key = arguments.joinIntoString (" ");
            if (const auto found = cache.find (key); found != cache.end())
                return found->second;

            // The index comes from the cache size, which grows by one per new key, so each new
            // render writes a file of its own: out0.wav, out1.wav, and so on.
            const auto output = folder().getChildFile ("out" + juce::String ((int) cache.size()) + ".wav");
            // The tool is called as: tool --plugin bundle, then the caller's arguments, then the
            // input path and the output path.
            juce::StringArray command { renderTool().getFullPathName(), "--plugin", builtBundle().getFullPathName() };
            command.addArray (arguments);
            command.add (input().getFullPathName());
            command.add (output.getFullPathName());

            juce::ChildProcess process;
            std::vector<float> samples;
            // Waits up to 300000 ms (five minutes). A failure to start, a timeout or a non-zero
            // exit leaves the samples empty. That empty result is cached too, so a failed render
            // is not retried.
            if (process.start (command) && process.waitForProcessToFinish (300000) && process.getExitCode() == 0)
                samples = readAudio (output);
            // The reference stays valid after later insertions, because std::map never moves its
            // elements.
            return cache[key] = samples;
        }

        static double score (const juce::StringArray& arguments)
        {
            const auto clean = readAudio (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("clean_freesound_33711.wav"));
            const auto& output = render (arguments);
            // An empty render scores -100 dB, so the threshold expectations fail instead of
            // scoring an empty signal.
            return output.empty() ? -100.0 : siSdr (clean, output);
        }

        // Returns sqrt(Σ(a−b)² / Σa²) over the common length, with the energy floored at 1e-20 to
        // avoid dividing by zero. For example, a = {1, 0} and b = {0.9, 0} give sqrt(0.01 / 1) =
        // 0.1.
        static double relativeDifference (const std::vector<float>& a, const std::vector<float>& b)
        {
            double diff = 0.0, energy = 0.0;
            for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            {
                diff += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
                energy += (double) a[i] * a[i];
            }
            return std::sqrt (diff / std::max (energy, 1e-20));
        }
    };

    // Only the narration score is held to a threshold; the vocal score is printed for comparison.
    TEST_F (NarrationRender, FullStrengthWithoutPostFilterReachesTheOfflineScore)
    {
        const double narration = score ({ "--mode", "narration", "--strength", "100", "--voice-protect", "100" });
        const double vocal = score ({ "--mode", "vocal", "--strength", "100", "--voice-protect", "100" });
        std::cout << "[ figures  ] SI-SDR at strength 100, voice protect 100: narration " << narration
                  << " dB, vocal " << vocal << " dB\n";
        EXPECT_GE (narration, 19.7);
    }

    TEST_F (NarrationRender, DefaultSettingsFigure)
    {
        const double narration = score ({ "--mode", "narration" });
        const double vocal = score ({ "--mode", "vocal" });
        std::cout << "[ figures  ] SI-SDR at default settings: narration " << narration << " dB, vocal " << vocal << " dB\n";
        EXPECT_GT (narration, 15.0);
    }

    // Dropping strength from 100 to 20 must change the output by more than 2% of the reference
    // RMS. Dropping voice protect from 100 to 0 must change it by more than 0.05%.
    TEST_F (NarrationRender, StrengthAndVoiceProtectChangeTheOutput)
    {
        const auto& reference = render ({ "--mode", "narration", "--strength", "100", "--voice-protect", "100" });
        const auto& weaker = render ({ "--mode", "narration", "--strength", "20", "--voice-protect", "100" });
        const auto& lessProtected = render ({ "--mode", "narration", "--strength", "100", "--voice-protect", "0" });
        ASSERT_FALSE (reference.empty());
        ASSERT_FALSE (weaker.empty());
        ASSERT_FALSE (lessProtected.empty());
        const double strengthChange = relativeDifference (reference, weaker);
        const double protectChange = relativeDifference (reference, lessProtected);
        std::cout << "[ figures  ] relative output change: strength 100 -> 20: " << strengthChange
                  << ", voice protect 100 -> 0: " << protectChange << "\n";
        EXPECT_GT (strengthChange, 0.02);
        EXPECT_GT (protectChange, 5e-4);
    }
}
