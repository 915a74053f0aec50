// The streaming-model path through the built bundle, hosted as a DAW does.
#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <limits>
#include <numeric>
#include <utility>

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
                // createTempFile gives a path nothing else uses yet, and createDirectory turns it
                // into a folder. Mode 0700 limits it to the owner.
                folder = juce::File::createTempFile ("brevonix-vocal");
                folder.createDirectory();
                ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
                ::setenv ("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
            }
            // The environment variable still names the deleted folder until the next
            // PrivateModelFolder overwrites it; the 1 passed to setenv allows that.
            ~PrivateModelFolder() { folder.deleteRecursively(); }
            juce::File folder;
        };

        // Wraps the change in a begin and end gesture, as a host's automation would. The value is
        // normalised to 0..1. If the name is missing, ASSERT_NE ends this helper and the test is
        // marked failed.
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
            // Input is split into blocks of blockSize and the last block may be shorter, e.g. 1000
            // samples at 512 gives 512 then 488. With avoidReallocating set, setSize keeps the
            // first block's storage when the size shrinks.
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
                // The MIDI buffer stays empty; it exists only because processBlock takes one.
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
            // A normalised value of 1.0 selects the last choice of Mode. Strength is passed
            // through already normalised.
            setParameter (*plugin, "Mode", 1.0f);
            setParameter (*plugin, "Strength", strength);
            // Silent blocks run the processor, so the parameter changes made above take effect
            // before the caller's audio.
            stream (*plugin, std::vector<float> (2048, 0.0f), 512);   // delivers the changes to the processor
            pumpMessages (100);                                        // the mode update runs on the message thread
            return plugin;
        }

        std::vector<float> readMono (const juce::File& file)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            // Returns an empty vector for a missing or unreadable file, which callers test with
            // empty(). Only channel 0 is kept.
            std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
            if (reader == nullptr)
                return {};
            juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
            reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
            return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
        }

        double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate, size_t from = 0)
        {
            // Only the overlap of the two signals from index `from` counts. The reference must
            // have energy there, or rr is zero.
            const size_t n = std::min (reference.size(), estimate.size());
            double rr = 0, re = 0;
            for (size_t i = from; i < n; ++i)
            {
                rr += (double) reference[i] * reference[i];
                re += (double) reference[i] * estimate[i];
            }
            // a scales the reference to its best fit to the estimate, which makes the result
            // ignore gain, e.g. doubling the estimate changes nothing.
            const double a = re / rr;
            double t = 0, e = 0;
            for (size_t i = from; i < n; ++i)
            {
                const double target = a * reference[i];
                t += target * target;
                e += (estimate[i] - target) * (estimate[i] - target);
            }
            // The energy of the scaled reference over the energy of everything else, in dB.
            return 10.0 * std::log10 (t / e);
        }

        // BREVONIX_TEST_AUDIO_DIR is supplied at build time.
        juce::File audioFile (const char* name) { return juce::File (BREVONIX_TEST_AUDIO_DIR).getChildFile (name); }

        /** Offline rate conversion for reference material, independent of the
            plug-in's: a long Kaiser-windowed sinc (512 taps of the lower rate,
            about 120 dB down) evaluated in double precision, one exact kernel
            per phase of the whole-number rates' ratio. */
        std::vector<float> convertOffline (const std::vector<float>& x, int from, int to)
        {
            // For 48000 to 44100, gcd is 300, so up is 147 and down is 160. Each output k sits
            // 160/147 input samples after the one before.
            const int common = std::gcd (from, to);
            const long up = to / common, down = from / common;    // output k sits at input k * down / up
            const double lower = std::min (from, to);
            // At 0.484 of the lower rate, this cutoff keeps both directions below that rate's
            // Nyquist. For 48000 to 44100 it is about 0.4447 cycles per input sample.
            const double cutoff = (0.5 - 0.016) * lower / from;    // cycles per input sample
            // Taps per side measured in input samples: 279 when reducing 48000 to 44100, 256 when
            // raising 44100 to 48000.
            const int half = (int) std::ceil (256.0 * from / lower);
            const double beta = 12.0;
            const auto besselI0 = [] (double v)
            {
                double sum = 1.0, term = 1.0;
                // The power series of the modified Bessel function I0; 79 terms is ample at beta
                // 12.
                for (int k = 1; k < 80; ++k)
                {
                    term *= v * v / (4.0 * k * k);
                    sum += term;
                }
                return sum;
            };
            std::vector<std::vector<double>> kernels ((size_t) up, std::vector<double> ((size_t) (2 * half + 1)));
            for (long phase = 0; phase < up; ++phase)
                for (int j = -half; j <= half; ++j)
                {
                    // d is the distance from input tap centre + j to the output's position centre
                    // + phase/up. Taps with |d| at or beyond half get weight zero.
                    const double d = (double) phase / (double) up - j, u = d / half;
                    const double a = 2.0 * M_PI * cutoff * d;
                    const double sinc = std::fabs (a) < 1.0e-12 ? 1.0 : std::sin (a) / a;
                    kernels[(size_t) phase][(size_t) (j + half)] = std::fabs (u) >= 1.0 ? 0.0
                        : 2.0 * cutoff * sinc * besselI0 (beta * std::sqrt (1.0 - u * u)) / besselI0 (beta);
                }

            // The output length is rounded down, e.g. 48000 samples in gives 44100 out.
            std::vector<float> y ((size_t) ((long) x.size() * up / down));
            for (size_t k = 0; k < y.size(); ++k)
            {
                // Splits k * down / up into a whole input index and a phase. For k = 1 at 160/147
                // that is index 1, phase 13: the output lies 13/147 of a sample past input 1.
                const long centre = (long) k * down / up;
                const auto& kernel = kernels[(size_t) ((long) k * down % up)];
                double sum = 0;
                for (int j = -half; j <= half; ++j)
                {
                    const long i = centre + j;
                    // Taps that fall outside the signal are treated as zeros.
                    if (i >= 0 && i < (long) x.size())
                        sum += x[(size_t) i] * kernel[(size_t) (j + half)];
                }
                y[k] = (float) sum;
            }
            return y;
        }

        bool writeFloatWav (const juce::File& file, const std::vector<float>& samples, double rate)
        {
            // A JUCE file output stream appends to an existing file, so any old file is removed
            // first.
            file.deleteFile();
            std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
            if (stream == nullptr)
                return false;
            juce::WavAudioFormat wav;
            // Writes one channel of 32-bit samples at the given rate, with no metadata.
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 1, 32, {}, 0));
            if (writer == nullptr)
                return false;
            // The writer was created, so it owns the stream. On the failure path above, the
            // unique_ptr still owns it and frees it on return.
            stream.release();   // the writer owns it now
            const float* channels[] = { samples.data() };
            return writer->writeFromFloatArrays (channels, 1, (int) samples.size());
        }

        /** Level and THD+N of a sine of known frequency: a least-squares fit, and all that is left. */
        std::pair<double, double> sineLevelAndThdN (const std::vector<float>& y, size_t from, size_t count, double rate,
                                                    double frequency, double amplitude)
        {
            // Fits a·cos + b·sin at the known frequency by least squares. Fitting both terms
            // absorbs any phase, including the plug-in's delay, so the indices need no alignment.
            // The five sums form the 2x2 normal equations.
            double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
            const double w = 2.0 * M_PI * frequency / rate;
            for (size_t i = from; i < from + count; ++i)
            {
                const double c = std::cos (w * (double) i), s = std::sin (w * (double) i);
                cc += c * c; ss += s * s; cs += c * s; yc += y[i] * c; ys += y[i] * s;
            }
            const double det = cc * ss - cs * cs;
            // Cramer's rule on those normal equations.
            const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
            double residual = 0;
            for (size_t i = from; i < from + count; ++i)
            {
                const double e = y[i] - (a * std::cos (w * (double) i) + b * std::sin (w * (double) i));
                residual += e * e;
            }
            const double fitted = std::hypot (a, b);
            // The level is the fitted amplitude against the expected one, e.g. 0.5 for 0.5 gives 0
            // dB. THD+N is the residual energy over the fitted sine's energy, A²/2 per sample
            // across the window.
            return { 20.0 * std::log10 (fitted / amplitude), 10.0 * std::log10 (residual / (fitted * fitted / 2.0 * (double) count)) };
        }
    }

    // A host rate and the latency in samples the plug-in must report at that rate.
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
        // The half width scales with the rate: 4 samples at 48 and 44.1 kHz, 8 at 96 kHz.
        const int halfWidth = (int) std::lround (4.0 * rate / 48000.0);
        // The extra 8192 samples give the delayed pulse room to come out.
        std::vector<float> input (at + (size_t) expected + 8192, 0.0f);
        for (int i = -halfWidth; i <= halfWidth; ++i)
            input[at + (size_t) i] = 0.5f + 0.5f * (float) std::cos (3.14159265 * i / (halfWidth + 1));
        const auto out = stream (*plugin, input, 512);

        // The largest absolute output sample anchors the window. The energy-weighted mean index
        // over ±4 half widths around it gives a sub-sample delay.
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
        // The output peak must keep over half the input peak of 1.0, so the pulse is not smeared.
        EXPECT_GT (std::fabs (out[peak]), 0.5f);
    }

    // Each case is named by its integer rate, e.g. "48000". 2880 samples at 48 kHz is 60 ms.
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
        // Runs the command-line renderer from BREVONIX_TEST_RENDER on the built bundle at full
        // strength.
        ASSERT_TRUE (render.start (juce::StringArray { BREVONIX_TEST_RENDER, "--mode", "vocal", "--strength", "100",
                                                       "--plugin", bundleFolder().getFullPathName(),
                                                       audioFile ("noisy_snr0.wav").getFullPathName(),
                                                       output.getFullPathName() }));
        // Reads until the process ends, so the exit code below is final.
        const auto log = render.readAllProcessOutput();
        ASSERT_EQ (render.getExitCode(), 0u) << log;
        ASSERT_TRUE (log.contains ("latency 2880")) << log;

        const auto clean = readMono (audioFile ("clean_freesound_33711.wav"));
        const auto enhanced = readMono (output);
        ASSERT_FALSE (clean.empty());
        // The render must keep the input's length, which the SI-SDR comparison relies on.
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
        // 512 NaN samples starting one second in at 48 kHz.
        const size_t badFrom = 48000, badTo = badFrom + 512;
        for (size_t i = badFrom; i < badTo; ++i)
            input[i] = std::numeric_limits<float>::quiet_NaN();
        // Padding by the 2880-sample latency makes the output, once its first 2880 samples are
        // dropped, line up with the clean file and match its length.
        input.resize (input.size() + 2880, 0.0f);

        const auto out = stream (*plugin, input, 512);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE (std::isfinite (out[i])) << "sample " << i;

        const std::vector<float> aligned (out.begin() + 2880, out.end());
        // 4800 samples is 100 ms at 48 kHz; scoring starts that long after the last NaN.
        const double recovered = siSdr (clean, aligned, badTo + 4800);
        std::printf ("SI-SDR from 100 ms after the NaN block: %.2f dB\n", recovered);
        EXPECT_GT (recovered, 19.0);
    }

    TEST (VocalFallback, WithoutTheRuntimeVocalRunsTheLibraryPath)
    {
        PrivateModelFolder models;
        // The bundle is copied into the private folder so deleting a file from it leaves the built
        // bundle alone.
        const auto copy = models.folder.getChildFile ("BREVONIX.vst3");
        ASSERT_TRUE (bundleFolder().copyDirectoryTo (copy));
        // Removes the runtime library from the copy only, which forces the plug-in onto its other
        // path.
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
        // 1920 samples is 40 ms at 48 kHz, compared with 2880 for the streaming path.
        EXPECT_EQ (plugin->getLatencySamples(), 1920) << "the library path's latency";

        const auto out = stream (*plugin, readMono (audioFile ("noisy_snr0.wav")), 512);
        for (float v : out)
            ASSERT_TRUE (std::isfinite (v));
        // Releases resources while the format object that loaded the plug-in is still alive.
        plugin->releaseResources();
    }

    class VocalRate : public ::testing::TestWithParam<double> {};

    // At STRENGTH 0 the streaming path gives back its input, so whatever a
    // sine picks up on its way through is the rate conversion's doing.
    TEST_P (VocalRate, SinesAtStrengthZeroComeBackClean)
    {
        PrivateModelFolder models;
        const double rate = GetParam();
        auto plugin = vocalPlugin (rate, 0.0f);
        const auto latency = (size_t) plugin->getLatencySamples();
        // The sine runs half a second past the latency before the analysed half second. The
        // analysed output therefore comes only from this sine, even though the plug-in carries
        // state over from the previous frequency.
        const auto settle = latency + (size_t) rate / 2, analysed = (size_t) rate / 2;
        const double amplitude = 0.5;
        // 997 Hz and a tone near the top of the band: 21600 Hz at 48 and 96 kHz, 19845 Hz at 44.1
        // kHz.
        for (const double f : { 997.0, 0.45 * std::min (rate, 48000.0) })
        {
            std::vector<float> x (settle + analysed);
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = (float) (amplitude * std::sin (2.0 * M_PI * f * (double) i / rate));
            const auto y = stream (*plugin, x, 512);
            const auto [level, thdn] = sineLevelAndThdN (y, settle, analysed, rate, f, amplitude);
            std::printf ("%6.0f Hz host, %7.1f Hz sine: level %+.4f dB, THD+N %.1f dB\n", rate, f, level, thdn);
            // The residual must be 80 dB below the sine, and the level within 0.1 dB of the
            // input's.
            EXPECT_LE (thdn, -80.0) << f << " Hz";
            EXPECT_NEAR (level, 0.0, 0.1) << f << " Hz";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Rates, VocalRate, ::testing::Values (48000.0, 44100.0, 47952.0, 96000.0),
                              [] (const auto& info) { return std::to_string ((int) info.param); });

    // The noisy recording taken to 44.1 kHz denoises as well as at 48 kHz:
    // the conversion costs the network nothing it can hear. Both go through
    // the command-line renderer, as a user would render a file.
    TEST (VocalRate, DenoisingAt44100MatchesDenoisingAt48000)
    {
        PrivateModelFolder models;
        const auto clean = readMono (audioFile ("clean_freesound_33711.wav"));
        const auto noisy = readMono (audioFile ("noisy_snr0.wav"));
        ASSERT_FALSE (clean.empty());
        ASSERT_FALSE (noisy.empty());

        // Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot return from a lambda
        // that returns a value.
        const auto render = [&] (const juce::File& input, const char* name)
        {
            const auto output = models.folder.getChildFile (name);
            juce::ChildProcess process;
            EXPECT_TRUE (process.start (juce::StringArray { BREVONIX_TEST_RENDER, "--mode", "vocal", "--strength", "100",
                                                            "--plugin", bundleFolder().getFullPathName(),
                                                            input.getFullPathName(), output.getFullPathName() }));
            const auto log = process.readAllProcessOutput();
            EXPECT_EQ (process.getExitCode(), 0u) << log;
            return readMono (output);
        };

        const auto at44k = models.folder.getChildFile ("noisy_44100.wav");
        // The 44.1 kHz input is made by the independent offline converter, so the plug-in's own
        // conversion is not checked against itself.
        ASSERT_TRUE (writeFloatWav (at44k, convertOffline (noisy, 48000, 44100), 44100.0));
        const double sdr48k = siSdr (clean, render (audioFile ("noisy_snr0.wav"), "denoised_48000.wav"));
        // The 44.1 kHz render is brought back to 48 kHz before scoring against the clean file.
        // siSdr uses only the overlap if the lengths differ.
        const double sdr44k = siSdr (clean, convertOffline (render (at44k, "denoised_44100.wav"), 44100, 48000));
        std::printf ("SI-SDR denoised at 48 kHz %.3f dB, at 44.1 kHz %.3f dB\n", sdr48k, sdr44k);
        // Converting to 44.1 kHz and back may cost at most 0.05 dB of SI-SDR.
        EXPECT_NEAR (sdr44k, sdr48k, 0.05);
    }
}
