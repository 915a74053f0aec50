// Both modes through the built bundle after what hosts feed a plug-in when
// nobody is listening: the transport standing still for minutes (digital
// silence), near-silence, and absurd sample values from a broken upstream
// effect. The speech that follows must be denoised as well as from a fresh
// start, and nothing non-finite may ever come out.
#include "BundleHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace brevonix::narration
{
    namespace
    {
        constexpr double rate = 48000.0;
        constexpr int blockSize = 512;
        const char* const modeNames[] = { "Narration", "Vocal" };

        const std::vector<float>& noisySpeech()
        {
            // Read on first call and kept for the rest of the process; an empty result trips the
            // precondition asserts in the lead-in test.
            static const auto samples = readAudio (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("noisy_snr0.wav"));
            return samples;
        }

        const std::vector<float>& cleanSpeech()
        {
            // The clean counterpart of the same speech, used as the SI-SDR reference.
            static const auto samples = readAudio (juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile ("clean_freesound_33711.wav"));
            return samples;
        }

        /** A plug-in at 48 kHz in the mode, with the mode change delivered
            and the engines fresh. */
        std::unique_ptr<juce::AudioPluginInstance> pluginIn (int mode)
        {
            // Returns nullptr if the bundle does not load or Mode cannot be set, so every caller
            // asserts on it.
            auto plugin = loadPlugin (builtBundle(), rate, blockSize);
            if (plugin == nullptr || ! setParameter (*plugin, "Mode", (float) mode))
                return nullptr;
            // One silent block is processed and then the message loop is pumped, so the mode
            // change is in place before any measured audio.
            processMono (*plugin, std::vector<float> ((size_t) blockSize, 0.0f), blockSize);
            pumpMessages (100);
            return plugin;
        }

        size_t firstNonFinite (const std::vector<float>& y)
        {
            // Returns y.size() when every sample is finite, which is the value the tests compare
            // against.
            for (size_t i = 0; i < y.size(); ++i)
                if (! std::isfinite (y[i]))
                    return i;
            return y.size();
        }

        /** SI-SDR against the clean speech of the output from `speechStart`
            (an input position), skipping `skip` samples of the speech. */
        double speechSiSdr (const std::vector<float>& output, size_t speechStart, int latency, size_t skip = 0)
        {
            // Input at speechStart comes out `latency` samples later, so the estimate starts
            // there. The reference skips the same `skip` samples so both stay aligned. For
            // example, 2 s of zeros at 48 kHz with no skip start the estimate at 96000 + latency.
            const size_t from = speechStart + (size_t) latency + skip;
            // Minus infinity when the output ends before the speech would appear, so the
            // comparison that follows fails.
            if (from >= output.size())
                return -std::numeric_limits<double>::infinity();
            const std::vector<float> estimate (output.begin() + (std::ptrdiff_t) from, output.end());
            const std::vector<float> reference (cleanSpeech().begin() + (std::ptrdiff_t) skip, cleanSpeech().end());
            return siSdr (reference, estimate);
        }

        /** The speech from a fresh start, per mode (rendered once). */
        double freshStartSiSdr (int mode, size_t skip = 0)
        {
            auto plugin = pluginIn (mode);
            if (plugin == nullptr)
                return std::numeric_limits<double>::quiet_NaN();
            // The same flush-to-zero setting as the measured runs, so both figures come from
            // matching arithmetic.
            juce::ScopedNoDenormals flushToZero;
            const auto output = processMono (*plugin, noisySpeech(), blockSize);
            return speechSiSdr (output, 0, plugin->getLatencySamples(), skip);
        }

        const double& freshStart (int mode)
        {
            // Static, so both modes are rendered together on the first call and reused by every
            // later test in the process.
            static const double figures[] = { freshStartSiSdr (0), freshStartSiSdr (1) };
            return figures[mode];
        }
    }

    // What precedes the speech: its length in seconds and the level of Gaussian noise filling it.
    struct LeadIn
    {
        const char* name;
        double seconds;
        double noiseDbfs;   // -inf: digital zeros
    };

    class SpeechAfterLeadIn : public ::testing::TestWithParam<std::tuple<int, LeadIn>> {};

    TEST_P (SpeechAfterLeadIn, IsDenoisedAsFromAFreshStartAndStaysFinite)
    {
        const auto [mode, lead] = GetParam();
        ASSERT_FALSE (noisySpeech().empty());
        ASSERT_FALSE (cleanSpeech().empty());

        // 60 s at 48 kHz is 2,880,000 samples.
        std::vector<float> input ((size_t) (lead.seconds * rate), 0.0f);
        if (std::isfinite (lead.noiseDbfs))
        {
            std::mt19937 rng (3);
            // The standard deviation is 10^(dBFS / 20), so -100 dBFS gives 1e-5; the fixed seed
            // keeps runs identical.
            std::normal_distribution<float> gaussian (0.0f, (float) std::pow (10.0, lead.noiseDbfs / 20.0));
            for (auto& x : input)
                x = gaussian (rng);
        }
        const size_t speechStart = input.size();
        input.insert (input.end(), noisySpeech().begin(), noisySpeech().end());

        auto plugin = pluginIn (mode);
        ASSERT_NE (plugin, nullptr);
        juce::ScopedNoDenormals flushToZero;   // as every host's audio thread runs
        const auto output = processMono (*plugin, input, blockSize);

        // ASSERT stops the test before an SI-SDR is computed on non-finite output.
        ASSERT_EQ (firstNonFinite (output), output.size()) << modeNames[mode] << " after " << lead.name;
        const double after = speechSiSdr (output, speechStart, plugin->getLatencySamples());
        std::cout << "[ figure ] " << modeNames[mode] << ", " << lead.name << " first: SI-SDR " << after
                  << " dB (fresh start " << freshStart (mode) << " dB)\n";
        // Within 0.1 dB of a fresh start, so the lead-in may leave no measurable trace.
        EXPECT_NEAR (after, freshStart (mode), 0.1) << modeNames[mode] << " after " << lead.name;
    }

    INSTANTIATE_TEST_SUITE_P (
        BothModes, SpeechAfterLeadIn,
        ::testing::Combine (::testing::Values (0, 1),
                            ::testing::Values (LeadIn { "0.5 s of zeros", 0.5, -INFINITY },
                                               LeadIn { "2 s of zeros", 2.0, -INFINITY },
                                               LeadIn { "5 s of zeros", 5.0, -INFINITY },
                                               LeadIn { "60 s of zeros", 60.0, -INFINITY },
                                               LeadIn { "120 s of zeros", 120.0, -INFINITY },
                                               LeadIn { "0.5 s of noise at -100 dBFS", 0.5, -100.0 },
                                               LeadIn { "2 s of noise at -100 dBFS", 2.0, -100.0 },
                                               LeadIn { "5 s of noise at -100 dBFS", 5.0, -100.0 },
                                               LeadIn { "60 s of noise at -100 dBFS", 60.0, -100.0 })),
        [] (const auto& info)
        {
            // Test names may hold only letters, digits and underscores, so every other character
            // becomes '_', e.g. "Vocal_0_5_s_of_zeros".
            std::string name = std::string (modeNames[std::get<0> (info.param)]) + "_" + std::get<1> (info.param).name;
            for (auto& c : name)
                if (! std::isalnum ((unsigned char) c))
                    c = '_';
            return name;
        });

    class HugeSamples : public ::testing::TestWithParam<int> {};

    // An unstable filter upstream can hand over finite samples so large that
    // the band powers overflow; they must not poison what follows.
    TEST_P (HugeSamples, ABlockOfThemIsSurvivedAndTheSpeechAfterIsDenoised)
    {
        const int mode = GetParam();
        // One 512-sample host block alternating +1e20 and -1e20.
        std::vector<float> input ((size_t) blockSize, 1.0e20f);
        for (size_t i = 1; i < input.size(); i += 2)
            input[i] = -1.0e20f;
        const size_t speechStart = input.size();
        input.insert (input.end(), noisySpeech().begin(), noisySpeech().end());

        auto plugin = pluginIn (mode);
        ASSERT_NE (plugin, nullptr);
        juce::ScopedNoDenormals flushToZero;
        const auto output = processMono (*plugin, input, blockSize);

        ASSERT_EQ (firstNonFinite (output), output.size()) << modeNames[mode];
        // Judged from the second second on: the first one follows a dropout.
        const size_t skip = (size_t) rate;
        const double after = speechSiSdr (output, speechStart, plugin->getLatencySamples(), skip);
        // Rendered again with the same skip instead of taken from freshStart, which is measured
        // from the speech's start.
        const double fresh = freshStartSiSdr (mode, skip);
        std::cout << "[ figure ] " << modeNames[mode] << ", after a block of 1e20: SI-SDR " << after
                  << " dB from 1 s on (fresh start " << fresh << " dB)\n";
        // The tolerance is 0.5 dB here against 0.1 dB after a lead-in.
        EXPECT_NEAR (after, fresh, 0.5) << modeNames[mode];
    }

    INSTANTIATE_TEST_SUITE_P (BothModes, HugeSamples, ::testing::Values (0, 1),
                              [] (const auto& info) { return std::string (modeNames[info.param]); });

    class NonFiniteInput : public ::testing::TestWithParam<int> {};

    // NaN and infinity in the input, bypassed or not: the host never gets them back.
    TEST_P (NonFiniteInput, NeverReachesTheOutputProcessedOrBypassed)
    {
        const int mode = GetParam();
        auto plugin = pluginIn (mode);
        ASSERT_NE (plugin, nullptr);

        // The first second of speech, 48000 samples.
        std::vector<float> input (noisySpeech().begin(), noisySpeech().begin() + (std::ptrdiff_t) rate);
        // 100 NaNs at 1000 to 1099, and ten infinities at 30000 to 30009 that alternate in sign,
        // positive at even indices.
        for (size_t i = 1000; i < 1100; ++i)
            input[i] = std::numeric_limits<float>::quiet_NaN();
        for (size_t i = 30000; i < 30010; ++i)
            input[i] = i % 2 == 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();

        // The same plug-in runs processed and then bypassed, so the bypassed pass starts from the
        // state the poisoned processed pass left.
        for (const float bypass : { 0.0f, 100.0f })
        {
            ASSERT_TRUE (setParameter (*plugin, "Bypass", bypass));
            const auto output = processMono (*plugin, input, blockSize);
            EXPECT_EQ (firstNonFinite (output), output.size()) << modeNames[mode] << (bypass > 0 ? ", bypassed" : "");
        }
    }

    INSTANTIATE_TEST_SUITE_P (BothModes, NonFiniteInput, ::testing::Values (0, 1),
                              [] (const auto& info) { return std::string (modeNames[info.param]); });
}
