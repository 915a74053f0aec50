// What storing the large weights in fewer bits costs in quality, against the
// float32 weights, on real recordings: the precision the library ships must
// keep these, and the others are shown beside it.
#include "Denoiser.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

namespace brevonix::dftest
{
    using df::Denoiser;
    using df::engine::Precision;

    namespace
    {
        std::string audioFile (const std::string& name) { return std::string (DF_TEST_AUDIO_DIR) + "/" + name; }

        // The whole signal through one state at full strength without the
        // post-filter (nothing of the input mixed back to hide a difference),
        // the library's delay taken off.
        std::vector<float> denoise (const std::vector<float>& signal, Precision precision)
        {
            // A 100 dB limit means full strength. The precision selects how the stored weights are
            // used. Returning empty marks a state that could not be created.
            auto state = Denoiser::create (DF_TEST_ARCHIVE, 100.0f, precision);
            if (state == nullptr)
                return {};
            // Zero padding of delaySamples plus one frame lets the last input samples come out
            // through the delay. With n input samples, the output must reach index delaySamples +
            // n. The loop below runs only whole frames, and any partial frame at the end is
            // padding that is never read.
            std::vector<float> out (signal.size() + Denoiser::delaySamples + Denoiser::frameLength, 0.0f);
            std::vector<float> in (out.size(), 0.0f);
            std::copy (signal.begin(), signal.end(), in.begin());
            for (std::size_t at = 0; at + Denoiser::frameLength <= in.size(); at += Denoiser::frameLength)
                state->processFrame (in.data() + at, out.data() + at);
            // Drops the first delaySamples outputs, so index i of the result lines up with input
            // sample i.
            return std::vector<float> (out.begin() + Denoiser::delaySamples, out.begin() + Denoiser::delaySamples + (long) signal.size());
        }

        double snrAgainst (const std::vector<float>& reference, const std::vector<float>& other)
        {
            double signal = 0.0, error = 0.0;
            for (std::size_t i = 0; i < reference.size(); ++i)
            {
                signal += (double) reference[i] * reference[i];
                error += (double) (reference[i] - other[i]) * (reference[i] - other[i]);
            }
            // SNR in dB of the difference between the two outputs; signal 1.0 and error 0.001 give
            // 30 dB. The error floor of 1e-30 keeps identical outputs finite instead of dividing
            // by zero.
            return 10.0 * std::log10 (signal / std::max (error, 1e-30));
        }

        // The clean speech at a quiet level with faint noise under it: the
        // case where coarser weights show first.
        std::vector<float> quietHighSnr()
        {
            const auto clean = readWav (audioFile ("clean_freesound_33711.wav"));
            const auto noise = readWav (audioFile ("noise_freesound_573577.wav"));
            double speechPower = 0.0, noisePower = 0.0;
            for (float s : clean)
                speechPower += (double) s * s;
            for (float s : noise)
                noisePower += (double) s * s;
            speechPower /= (double) clean.size();
            noisePower /= (double) noise.size();
            // Scales the speech so its mean power becomes 10^-3.5; with a measured power of 0.01
            // the gain is sqrt(0.0316 / 0.01), about 1.78.
            const double speechGain = std::sqrt (std::pow (10.0, -35.0 / 10.0) / speechPower);           // −35 dBFS RMS
            // The scaled noise power is noiseGain² · noisePower = speechGain² · speechPower ·
            // 10^-3, so it sits exactly 30 dB below the scaled speech.
            const double noiseGain = speechGain * std::sqrt (speechPower / noisePower * std::pow (10.0, -30.0 / 10.0));   // 30 dB below
            std::vector<float> mix (clean.size());
            for (std::size_t i = 0; i < clean.size(); ++i)
                mix[i] = (float) (clean[i] * speechGain + noise[i % noise.size()] * noiseGain);
            return mix;
        }
    }

    class WeightPrecision : public ::testing::TestWithParam<Precision>
    {
    protected:
        static const std::vector<float>& fp32Output (const std::string& key, const std::vector<float>& input)
        {
            // A function-local static, so the float32 reference for each key is computed once and
            // reused by every precision instance in the run. An empty entry means "not yet
            // computed", so a failed float32 run is retried on each call.
            static std::map<std::string, std::vector<float>> cache;
            auto& entry = cache[key];
            if (entry.empty())
                entry = denoise (input, Precision::fp32);
            return entry;
        }

        // Only the shipped precision is held to the thresholds; the others only print their
        // figures for comparison.
        bool shipped() const { return GetParam() == Denoiser::shippedPrecision(); }
    };

    TEST_P (WeightPrecision, KeepsTheScoreOnTheDemoRecording)
    {
        const auto noisy = readWav (audioFile ("noisy_snr0.wav"));
        const auto clean = readWav (audioFile ("clean_freesound_33711.wav"));
        ASSERT_FALSE (noisy.empty());
        const double reference = siSdr (clean, fp32Output ("demo", noisy));
        const double score = siSdr (clean, denoise (noisy, GetParam()));
        std::printf ("[ figures  ] demo SI-SDR fp32 %.3f dB, %s %.3f dB\n", reference, df::engine::nameOf (GetParam()), score);
        if (shipped())
        {
            // The shipped precision may move the demo score by at most 0.03 dB from float32.
            EXPECT_LE (std::abs (score - reference), 0.03);
        }
    }

    TEST_P (WeightPrecision, KeepsTheScoreOnQuietCleanSpeech)
    {
        const auto clean = readWav (audioFile ("clean_freesound_33711.wav"));
        const auto quiet = quietHighSnr();
        const double reference = siSdr (clean, fp32Output ("quiet", quiet));
        const double score = siSdr (clean, denoise (quiet, GetParam()));
        std::printf ("[ figures  ] quiet SI-SDR fp32 %.3f dB, %s %.3f dB\n", reference, df::engine::nameOf (GetParam()), score);
        if (shipped())
        {
            // Quiet speech gets a wider margin of 0.1 dB.
            EXPECT_LE (std::abs (score - reference), 0.1);
        }
    }

    TEST_P (WeightPrecision, StaysCloseToFloat32OnEveryNoisyRecording)
    {
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator (audioFile ("dns-noisy")))
        {
            if (entry.path().extension() != ".wav")
                continue;
            ++files;
            const auto noisy = readWav (entry.path().string());
            ASSERT_FALSE (noisy.empty()) << entry.path();
            // Compares against float32's output, not the clean speech, so this measures only what
            // the stored precision changes. The cache key is the full path, which keeps files
            // apart.
            const double snr = snrAgainst (fp32Output (entry.path().string(), noisy), denoise (noisy, GetParam()));
            std::printf ("[ figures  ] %s: %s output %.1f dB from fp32's\n", entry.path().filename().c_str(),
                         df::engine::nameOf (GetParam()), snr);
            if (shipped())
            {
                EXPECT_GE (snr, 30.0) << entry.path();
            }
        }
        // Guards against an empty or missing folder passing without checking anything.
        EXPECT_GT (files, 0);
    }

    // float32 is absent because it is the reference. The name generator labels each instance with
    // its precision's name.
    INSTANTIATE_TEST_SUITE_P (Stored, WeightPrecision, ::testing::Values (Precision::fp16, Precision::int8, Precision::int8GruInputs, Precision::int8Grus),
                              [] (const auto& info) { return std::string (df::engine::nameOf (info.param)); });
}
