/*
 * End-to-end checks of the built bundle loaded as a DAW would load it. At strength zero an impulse
 * must come out exactly the reported latency late at three host rates, and full strength must
 * denoise speech above an SI-SDR bound. A Narration to Vocal to Narration round trip must stay
 * glitch-free, and a missing or incomplete library must leave the audio passing aligned until a
 * later prepare finds the complete one.
 */
#include "BundleHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace brevonix::narration
{
    namespace
    {
        int peakIndex (const std::vector<float>& y)
        {
            // Returns the index of the loudest sample by magnitude, the first one on ties, and 0
            // for an empty vector.
            return (int) (std::max_element (y.begin(), y.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - y.begin());
        }

        std::vector<float> noisySpeech()
        {
            return readAudio (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("noisy_snr0.wav"));
        }
    }

    TEST (NarrationBundle, NarrationIsTheDefaultWithItsLatency)
    {
        auto plugin = loadPlugin (builtBundle(), 48000.0, 512);
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (parameterText (*plugin, "Mode"), "Narration");
        // 1920 samples is 40 ms at 48 kHz.
        EXPECT_EQ (plugin->getLatencySamples(), 1920);
    }

    class NarrationImpulse : public ::testing::TestWithParam<double> {};

    TEST_P (NarrationImpulse, AtStrengthZeroLeavesAtExactlyTheReportedLatency)
    {
        const double rate = GetParam();
        auto plugin = loadPlugin (builtBundle(), rate, 512);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (setParameter (*plugin, "Strength", 0.0f));
        pumpMessages (20);

        const int latency = plugin->getLatencySamples();
        // Half a second of silence holds one 0.5 impulse at 0.2 s (sample 9600 at 48 kHz), which
        // leaves 0.3 s for it to reappear.
        std::vector<float> input ((size_t) (rate * 0.5), 0.0f);
        const int at = (int) (rate * 0.2);
        input[(size_t) at] = 0.5f;
        const auto output = processMono (*plugin, input, 512);

        // With the effect transparent at strength zero, the loudest output sample must sit exactly
        // latency samples after the impulse.
        EXPECT_EQ (peakIndex (output) - at, latency) << "at " << rate << " Hz";
    }

    // The suite is named by integer rate: 44100, 48000 and 96000.
    INSTANTIATE_TEST_SUITE_P (HostRates, NarrationImpulse, ::testing::Values (44100.0, 48000.0, 96000.0),
                              [] (const auto& info) { return std::to_string ((int) info.param); });

    TEST (NarrationBundle, DenoisesSpeech)
    {
        const auto noisy = noisySpeech();
        ASSERT_FALSE (noisy.empty());
        auto plugin = loadPlugin (builtBundle(), 48000.0, 512);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (setParameter (*plugin, "Strength", 100.0f));
        ASSERT_TRUE (setParameter (*plugin, "Voice Protect", 100.0f));
        pumpMessages (20);

        const auto output = processMono (*plugin, noisy, 512);
        const auto clean = readAudio (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("clean_freesound_33711.wav"));
        const int latency = plugin->getLatencySamples();
        // Dropping the first latency samples aligns the output with the clean file, and siSdr
        // compares only the overlap.
        const std::vector<float> aligned (output.begin() + latency, output.end());
        EXPECT_GE (siSdr (clean, aligned), 19.7);
    }

    // Back from Vocal, the library path takes over at once and a fresh set is
    // built and crossfaded in while the audio runs: at STRENGTH 0 the output
    // stays the input at the reported latency throughout.
    TEST (NarrationBundle, ReturnToNarrationCrossfadesToAFreshSetWithoutAGlitch)
    {
        constexpr int block = 480;
        auto plugin = loadPlugin (builtBundle(), 48000.0, block);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (setParameter (*plugin, "Strength", 0.0f));
        pumpMessages (20);

        // Four seconds of a 440 Hz sine at amplitude 0.3.
        std::vector<float> sine (48000 * 4);
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = 0.3f * std::sin (2.0f * 3.14159265f * 440.0f * (float) i / 48000.0f);

        std::vector<float> output;
        size_t position = 0;
        auto run = [&] (size_t samples, int sleepMs) {
            const std::vector<float> part (sine.begin() + (long) position, sine.begin() + (long) (position + samples));
            for (size_t b = 0; b < samples; b += block)
            {
                // Each 480-sample block is a separate processMono call, so samples must be a
                // multiple of 480: the runs cover 100, 50 and 250 blocks.
                const auto y = processMono (*plugin, std::vector<float> (part.begin() + (long) b, part.begin() + (long) (b + block)), block);
                output.insert (output.end(), y.begin(), y.end());
                if (sleepMs > 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (sleepMs));
            }
            position += samples;
        };

        // One second in Narration, half a second in Vocal (Mode 1), then back to Narration at
        // sample 72000.
        run (48000, 0);
        ASSERT_TRUE (setParameter (*plugin, "Mode", 1.0f));
        pumpMessages (20);
        run (24000, 0);
        ASSERT_TRUE (setParameter (*plugin, "Mode", 0.0f));
        pumpMessages (20);
        ASSERT_EQ (plugin->getLatencySamples(), 1920);
        const size_t back = position;
        // The 250 remaining blocks each sleep 4 ms, about one second of wall time.
        run (sine.size() - position, 4);   // real-time pace: the new set is built meanwhile

        // After the latency change settles (the dry path and the old set's
        // stale frames), every sample follows the input.
        float worst = 0.0f;
        // Skipping 4800 samples (100 ms) after the return, each output sample is compared with the
        // input 1920 samples earlier, starting at sample 76800.
        for (size_t i = back + 4800; i < output.size(); ++i)
            worst = std::max (worst, std::abs (output[i] - sine[i - 1920]));
        EXPECT_LT (worst, 0.02f);
    }

    // The library missing, then incomplete, then present: until it binds the
    // audio passes with the reported latency; the next prepare binds it.
    TEST (NarrationBundle, LibraryIsBoundAtTheFirstPrepareThatFindsItAndPassesAlignedUntilThen)
    {
        // The temporary file's name serves as a fresh folder for a copy of the bundle whose
        // libdf.so is removed.
        const auto folder = juce::File::createTempFile ("bundle");
        ASSERT_TRUE (folder.createDirectory());
        const auto bundle = folder.getChildFile ("BREVONIX.vst3");
        ASSERT_TRUE (builtBundle().copyDirectoryTo (bundle));
        const auto binaries = bundle.getChildFile ("Contents/x86_64-linux");
        const auto library = binaries.getChildFile ("libdf.so");
        ASSERT_TRUE (library.deleteFile());

        const auto noisy = noisySpeech();
        // This needs the noisy file to hold at least one second at 48 kHz.
        const std::vector<float> excerpt (noisy.begin(), noisy.begin() + 48000);

        auto plugin = loadPlugin (bundle, 48000.0, 512);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (setParameter (*plugin, "Strength", 100.0f));
        pumpMessages (20);
        ASSERT_EQ (plugin->getLatencySamples(), 1920);

        auto passesDelayed = [&] {
            const auto output = processMono (*plugin, excerpt, 512);
            // Every output sample must match the input 1920 samples earlier to within 1e-6.
            for (size_t i = 0; i + 1920 < output.size(); ++i)
                if (std::abs (output[i + 1920] - excerpt[i]) > 1e-6f)   // the bypass mix rounds
                    return false;
            return true;
        };
        EXPECT_TRUE (passesDelayed()) << "no library";

        // The library changes only between releaseResources and prepareToPlay, so any binding
        // happens at the next prepare.
        plugin->releaseResources();
        ASSERT_TRUE (juce::File (FAKE_DF_INCOMPLETE_PATH).copyFileTo (library));
        plugin->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (passesDelayed()) << "library without one entry point";

        plugin->releaseResources();
        ASSERT_TRUE (library.deleteFile());
        ASSERT_TRUE (builtBundle().getChildFile ("Contents/x86_64-linux/libdf.so").copyFileTo (library));
        plugin->prepareToPlay (48000.0, 512);
        const auto output = processMono (*plugin, excerpt, 512);
        double in = 0.0, out = 0.0;
        for (size_t i = 0; i + 1920 < output.size(); ++i)
        {
            in += (double) excerpt[i] * excerpt[i];
            out += (double) output[i + 1920] * output[i + 1920];
        }
        // The delayed output must carry under 80% of the input's energy.
        EXPECT_LT (out, 0.8 * in) << "bound at the next prepare: the noise is removed";

        // The instance is destroyed before its bundle folder is deleted.
        plugin.reset();
        folder.deleteRecursively();
    }
}
