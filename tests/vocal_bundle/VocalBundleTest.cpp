// The streaming-model path through the built bundle, hosted as a DAW does.
#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <limits>

namespace brevonix::hosted
{
    namespace
    {
        /** A private model folder for the plug-in, so tests never share or reuse files. */
        class PrivateModelFolder
        {
        public:
            PrivateModelFolder()
            {
                folder = juce::File::createTempFile ("brevonix-vocal");
                folder.createDirectory();
                ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
                ::setenv ("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
            }
            ~PrivateModelFolder() { folder.deleteRecursively(); }
            juce::File folder;
        };

        void setParameter (juce::AudioProcessor& plugin, const char* name, float normalised)
        {
            auto* parameter = parameterNamed (plugin, name);
            ASSERT_NE (parameter, nullptr) << name;
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (normalised);
            parameter->endChangeGesture();
        }

        /** Streams mono samples through the plug-in (both channels the same) and returns channel 0. */
        std::vector<float> stream (juce::AudioPluginInstance& plugin, const std::vector<float>& input, int blockSize)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            juce::MidiBuffer midi;
            std::vector<float> out (input.size(), 0.0f);
            for (size_t start = 0; start < input.size(); start += (size_t) blockSize)
            {
                const int n = (int) std::min ((size_t) blockSize, input.size() - start);
                block.setSize (2, n, false, false, true);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < n; ++i)
                        block.setSample (c, i, input[start + (size_t) i]);
                plugin.processBlock (block, midi);
                for (int i = 0; i < n; ++i)
                    out[start + (size_t) i] = block.getSample (0, i);
            }
            return out;
        }

        /** A plug-in prepared at the rate with Vocal selected and the mode update delivered. */
        std::unique_ptr<juce::AudioPluginInstance> vocalPlugin (double rate, float strength)
        {
            auto plugin = createPlugin (rate, 512);
            plugin->prepareToPlay (rate, 512);
            setParameter (*plugin, "Mode", 1.0f);
            setParameter (*plugin, "Strength", strength);
            stream (*plugin, std::vector<float> (2048, 0.0f), 512);   // delivers the changes to the processor
            pumpMessages (100);                                        // the mode update runs on the message thread
            return plugin;
        }

        std::vector<float> readMono (const juce::File& file)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            if (reader == nullptr)
                return {};
            juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
            return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
        }

        double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate, size_t from = 0)
        {
            const size_t n = std::min (reference.size(), estimate.size());
            double rr = 0, re = 0;
            for (size_t i = from; i < n; ++i)
            {
                rr += (double) reference[i] * reference[i];
                re += (double) reference[i] * estimate[i];
            }
            const double a = re / rr;
            double t = 0, e = 0;
            for (size_t i = from; i < n; ++i)
            {
                const double target = a * reference[i];
                t += target * target;
                e += (estimate[i] - target) * (estimate[i] - target);
            }
            return 10.0 * std::log10 (t / e);
        }

        juce::File audioFile (const char* name) { return juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile (name); }
    }

    struct VocalLatencyCase
    {
        double sampleRate;
        int latency;
    };

    class VocalLatency : public ::testing::TestWithParam<VocalLatencyCase> {};

    TEST_P (VocalLatency, ImpulseAtStrengthZeroComesOutAtTheReportedLatency)
    {
        PrivateModelFolder models;
        const auto [rate, expected] = GetParam();
        auto plugin = vocalPlugin (rate, 0.0f);
        ASSERT_EQ (plugin->getLatencySamples(), expected) << "Vocal with the streaming engines built";

        // A narrow symmetric pulse rather than a single sample: plain
        // decimation at 96 kHz may drop a lone sample altogether. Its centre
        // of energy must come out at the reported latency, to the sample.
        const size_t at = (size_t) rate;   // one second in, long after the start-up frames
        const int halfWidth = (int) std::lround (4.0 * rate / 48000.0);
        std::vector<float> input (at + (size_t) expected + 8192, 0.0f);
        for (int i = -halfWidth; i <= halfWidth; ++i)
            input[at + (size_t) i] = 0.5f + 0.5f * (float) std::cos (3.14159265 * i / (halfWidth + 1));
        const auto out = stream (*plugin, input, 512);

        size_t peak = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::fabs (out[i]) > std::fabs (out[peak]))
                peak = i;
        double energy = 0, moment = 0;
        for (size_t i = peak - 4 * (size_t) halfWidth; i <= peak + 4 * (size_t) halfWidth; ++i)
        {
            energy += (double) out[i] * out[i];
            moment += (double) out[i] * out[i] * (double) i;
        }
        const double delay = moment / energy - (double) at;
        std::printf ("pulse centre after %.2f samples (reported %d)\n", delay, expected);
        EXPECT_NEAR (delay, expected, 0.5);
        EXPECT_GT (std::fabs (out[peak]), 0.5f);
    }

    INSTANTIATE_TEST_SUITE_P (Rates, VocalLatency,
                              ::testing::Values (VocalLatencyCase { 48000.0, 2880 },
                                                 VocalLatencyCase { 44100.0, 2772 },
                                                 VocalLatencyCase { 96000.0, 6013 }),
                              [] (const auto& info) { return std::to_string ((int) info.param.sampleRate); });

    TEST (VocalRender, DenoisesTheNoisyRecording)
    {
        PrivateModelFolder models;
        const auto output = models.folder.getChildFile ("vocal.wav");
        juce::ChildProcess render;
        ASSERT_TRUE (render.start (juce::StringArray { BREVONIX_TEST_RENDER, "--mode", "vocal", "--strength", "100",
                                                       "--plugin", bundleFolder().getFullPathName(),
                                                       audioFile ("noisy_snr0.wav").getFullPathName(),
                                                       output.getFullPathName() }));
        const auto log = render.readAllProcessOutput();
        ASSERT_EQ (render.getExitCode(), 0u) << log;
        ASSERT_TRUE (log.contains ("latency 2880")) << log;

        const auto clean = readMono (audioFile ("clean_freesound_33711.wav"));
        const auto enhanced = readMono (output);
        ASSERT_FALSE (clean.empty());
        ASSERT_EQ (enhanced.size(), clean.size());
        const double sdr = siSdr (clean, enhanced);
        std::printf ("SI-SDR of the Vocal render: %.2f dB\n", sdr);
        EXPECT_GE (sdr, 19.7);
    }

    TEST (VocalInput, RecoversWithin100msAfterABlockOfNaN)
    {
        PrivateModelFolder models;
        auto plugin = vocalPlugin (48000.0, 1.0f);
        ASSERT_EQ (plugin->getLatencySamples(), 2880);

        const auto clean = readMono (audioFile ("clean_freesound_33711.wav"));
        auto input = readMono (audioFile ("noisy_snr0.wav"));
        ASSERT_FALSE (input.empty());
        const size_t badFrom = 48000, badTo = badFrom + 512;
        for (size_t i = badFrom; i < badTo; ++i)
            input[i] = std::numeric_limits<float>::quiet_NaN();
        input.resize (input.size() + 2880, 0.0f);

        const auto out = stream (*plugin, input, 512);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE (std::isfinite (out[i])) << "sample " << i;

        const std::vector<float> aligned (out.begin() + 2880, out.end());
        const double recovered = siSdr (clean, aligned, badTo + 4800);
        std::printf ("SI-SDR from 100 ms after the NaN block: %.2f dB\n", recovered);
        EXPECT_GT (recovered, 19.0);
    }

    TEST (VocalFallback, WithoutTheRuntimeVocalRunsTheLibraryPath)
    {
        PrivateModelFolder models;
        const auto copy = models.folder.getChildFile ("BREVONIX.vst3");
        ASSERT_TRUE (bundleFolder().copyDirectoryTo (copy));
        ASSERT_TRUE (copy.getChildFile ("Contents/x86_64-linux/libonnxruntime_bvx.so").deleteFile());

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, copy.getFullPathName());
        ASSERT_EQ (found.size(), 1);
        juce::String error;
        auto plugin = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepareToPlay (48000.0, 512);
        setParameter (*plugin, "Mode", 1.0f);
        stream (*plugin, std::vector<float> (2048, 0.0f), 512);
        pumpMessages (100);
        EXPECT_EQ (plugin->getLatencySamples(), 1920) << "the library path's latency";

        const auto out = stream (*plugin, readMono (audioFile ("noisy_snr0.wav")), 512);
        for (float v : out)
            ASSERT_TRUE (std::isfinite (v));
        plugin->releaseResources();
    }
}
