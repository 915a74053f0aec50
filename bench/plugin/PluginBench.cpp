// What the plug-in costs as a host runs it: the built bundle loaded through
// the framework's VST3 hosting, timed per processBlock.
//
//   per-channel   63.6 s of speech (the noisy recording six times) through
//                 the plug-in, stereo and mono, both modes, 512-sample blocks;
//                 CPU time per channel against the three official
//                 full-sequence networks run once over the same frames.
//   block         64-sample stereo blocks at 48 kHz for --seconds: every
//                 processBlock's duration; median, 99.9th percentile, longest.
//   instances     eight instances (four Vocal, four Narration, stereo) on two
//                 threads at 128-sample blocks, paced like a host's audio
//                 cycle for --seconds: each instance's longest block against
//                 its longest when it runs alone, each thread's cycle against
//                 the deadline, and the CPU used.
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "WavFile.h"
#include "inference/InferenceRuntime.h"
#include "platform/Platform.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>


namespace
{
    using Clock = std::chrono::steady_clock;
    constexpr double rate = 48000.0;

    struct Options
    {
        juce::String bundle;
        std::string audio;
        double seconds = 60.0;
        double aloneSeconds = 15.0;
        juce::StringArray only;
    };

    using brevonix::platform::processCpuSeconds;
    using brevonix::platform::threadCpuSeconds;

    double percentile (std::vector<double> values, double p)
    {
        if (values.empty())
            return 0.0;
        std::sort (values.begin(), values.end());
        const auto index = (size_t) std::min ((double) values.size() - 1, p / 100.0 * (double) (values.size() - 1) + 0.5);
        return values[index];
    }

    const juce::PluginDescription& description (const juce::String& bundle)
    {
        static const juce::PluginDescription found = [&bundle] {
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile (types, bundle);
            if (types.size() != 1)
                throw std::runtime_error ("no plug-in in " + bundle.toStdString());
            return *types[0];
        }();
        return found;
    }

    /** An instance as a host sets it up: layout, mode, prepared, warmed up
        with a second of audio so the mode's engines are built and running. */
    std::unique_ptr<juce::AudioPluginInstance> makeInstance (const juce::String& bundle, int mode, int channels, int block)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto plugin = format.createInstanceFromDescription (description (bundle), rate, block, error);
        if (plugin == nullptr)
            throw std::runtime_error ("cannot load the plug-in: " + error.toStdString());
        juce::AudioProcessor::BusesLayout layout;
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        if (! plugin->setBusesLayout (layout))
            throw std::runtime_error ("layout refused");
        for (auto* p : plugin->getParameters())
            if (p->getName (64) == "Mode")
                p->setValueNotifyingHost ((float) mode);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        plugin->prepareToPlay (rate, block);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        juce::AudioBuffer<float> buffer (channels, block);
        juce::MidiBuffer midi;
        for (int i = 0; i < (int) rate / block; ++i)
        {
            for (int c = 0; c < channels; ++c)
                for (int s = 0; s < block; ++s)
                    buffer.setSample (c, s, 0.01f * std::sin (0.05f * (float) (i * block + s)));
            plugin->processBlock (buffer, midi);
            if (i % 20 == 0)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        return plugin;
    }

    /** The noisy recording, looped, as stereo (right: another place, half level). */
    struct Source
    {
        std::vector<float> samples;
        void fill (juce::AudioBuffer<float>& buffer, long long position) const
        {
            const auto n = (long long) samples.size();
            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                const long long shift = c == 0 ? 0 : 12345;
                const float gain = c == 0 ? 1.0f : 0.5f;
                auto* out = buffer.getWritePointer (c);
                for (int s = 0; s < buffer.getNumSamples(); ++s)
                    out[s] = gain * samples[(size_t) ((position + shift + s) % n)];
            }
        }
    };

    const char* modeName (int mode) { return mode == 0 ? "Narration" : "Vocal"; }

    // ---------------------------------------------------------------- per channel

    double fullSequenceRealTimeFactor (const std::vector<float>& signal, const juce::String& bundle)
    {
        using namespace brevonix;
        const auto runtime = bundle + "/Contents/x86_64-linux/libonnxruntime_bvx.so";
        if (! inference::loadInferenceRuntimeFrom (runtime.toStdString()))
            throw std::runtime_error ("runtime not loadable");
        const Ort::Env env = inference::createInferenceEnvironment();
        const int frames = (int) (signal.size() / 480) - 1;
        const auto features = test::computeFeatures (signal, 0, frames);
        const std::string dir = BREVONIX_BENCH_MODEL_DIR;
        auto enc = test::openSession (env, dir + "/enc.onnx");
        auto erbDec = test::openSession (env, dir + "/erb_dec.onnx");
        auto dfDec = test::openSession (env, dir + "/df_dec.onnx");
        test::TensorMap in { { "feat_erb", { { 1, 1, frames, 32 }, features.erb } },
                             { "feat_spec", { { 1, 2, frames, 96 }, std::vector<float> ((size_t) (2 * frames * 96)) } } };
        for (int n = 0; n < frames; ++n)
            for (int c = 0; c < 2; ++c)
                std::copy_n (features.spec.begin() + (n * 192 + c * 96), 96, in["feat_spec"].data.begin() + (c * frames * 96 + n * 96));
        std::vector<double> runs;
        for (int r = 0; r < 3; ++r)
        {
            const double start = threadCpuSeconds();
            auto encoded = test::runSession (enc, in);
            auto m = test::runSession (erbDec, encoded);
            auto coefs = test::runSession (dfDec, encoded);
            runs.push_back (threadCpuSeconds() - start);
        }
        return percentile (runs, 50) / (frames * 480 / rate);
    }

    double pluginRealTimeFactorPerChannel (const Options& o, const std::vector<float>& signal, int mode, int channels)
    {
        const int block = 512;
        auto plugin = makeInstance (o.bundle, mode, channels, block);
        Source source { signal };
        juce::AudioBuffer<float> buffer (channels, block);
        juce::MidiBuffer midi;
        double cpu = 0.0;
        long long position = 0;
        for (; position + block <= (long long) signal.size(); position += block)
        {
            source.fill (buffer, position);
            const double start = threadCpuSeconds();
            plugin->processBlock (buffer, midi);
            cpu += threadCpuSeconds() - start;
        }
        return cpu / channels / ((double) position / rate);
    }

    void perChannel (const Options& o, const std::vector<float>& speech)
    {
        std::vector<float> signal;
        for (int i = 0; i < 6; ++i)
            signal.insert (signal.end(), speech.begin(), speech.end());
        const double floorRtf = fullSequenceRealTimeFactor (signal, o.bundle);
        std::printf ("\n## Per-channel cost (%.1f s of speech, 512-sample blocks)\n\n", (double) signal.size() / rate);
        std::printf ("full-sequence floor: %.4f x real time\n\n", floorRtf);
        std::printf ("| mode | channels | per channel (x real time) | / floor |\n|---|---|---|---|\n");
        for (int mode : { 0, 1 })
            for (int channels : { 2, 1 })
            {
                const double rtf = pluginRealTimeFactorPerChannel (o, signal, mode, channels);
                std::printf ("| %s | %s | %.4f | %.2f |\n", modeName (mode), channels == 2 ? "stereo" : "mono", rtf, rtf / floorRtf);
                std::fflush (stdout);
            }
    }

    // ---------------------------------------------------------------- block

    void blockTimes (const Options& o, const std::vector<float>& speech)
    {
        const int block = 64;
        std::printf ("\n## processBlock at 64-sample stereo blocks, 48 kHz, %.0f s\n\n", o.seconds);
        std::printf ("| mode | median (ms) | 99.9th pct (ms) | longest (ms) | deadline (ms) |\n|---|---|---|---|---|\n");
        for (int mode : { 0, 1 })
        {
            auto plugin = makeInstance (o.bundle, mode, 2, block);
            Source source { speech };
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            std::vector<double> durations;
            const long long total = (long long) (o.seconds * rate);
            durations.reserve ((size_t) (total / block + 1));
            for (long long position = 0; position < total; position += block)
            {
                source.fill (buffer, position);
                const auto start = Clock::now();
                plugin->processBlock (buffer, midi);
                durations.push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());
            }
            std::printf ("| %s | %.3f | %.3f | %.3f | %.3f |\n", modeName (mode), percentile (durations, 50),
                         percentile (durations, 99.9), percentile (durations, 100), 1000.0 * block / rate);
            std::fflush (stdout);
        }
    }

    // ---------------------------------------------------------------- instances

    struct InstanceRun
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        int mode = 0;
        long long offset = 0;
        juce::AudioBuffer<float> buffer;
        std::vector<double> durations;
    };

    /** Processes the instances of each group on its own thread, one block of
        every instance per cycle, cycles paced at the block's period. Returns
        the longest cycle of each thread in ms. */
    std::vector<double> runPaced (std::vector<std::vector<InstanceRun*>> groups, const Source& source, int block, double seconds)
    {
        const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (block / rate));
        const long long cycles = (long long) (seconds * rate / block);
        const auto start = Clock::now() + std::chrono::milliseconds (20);
        std::vector<double> longestCycle (groups.size(), 0.0);
        std::vector<std::thread> threads;
        for (size_t g = 0; g < groups.size(); ++g)
        {
            threads.emplace_back ([&, g] {
                juce::MidiBuffer midi;
                for (long long k = 0; k < cycles; ++k)
                {
                    std::this_thread::sleep_until (start + k * period);
                    const auto cycleStart = Clock::now();
                    for (auto* run : groups[g])
                    {
                        source.fill (run->buffer, run->offset + k * block);
                        const auto t0 = Clock::now();
                        run->plugin->processBlock (run->buffer, midi);
                        run->durations.push_back (std::chrono::duration<double, std::milli> (Clock::now() - t0).count());
                    }
                    longestCycle[g] = std::max (longestCycle[g], std::chrono::duration<double, std::milli> (Clock::now() - cycleStart).count());
                }
            });
        }
        for (auto& t : threads)
            t.join();
        return longestCycle;
    }

    void instances (const Options& o, const std::vector<float>& speech)
    {
        const int block = 128;
        const double deadline = 1000.0 * block / rate;
        Source source { speech };
        std::vector<InstanceRun> runs (8);
        for (int i = 0; i < 8; ++i)
        {
            runs[(size_t) i].mode = i % 2 == 0 ? 1 : 0;
            runs[(size_t) i].offset = (long long) i * 48000;
            runs[(size_t) i].plugin = makeInstance (o.bundle, runs[(size_t) i].mode, 2, block);
            runs[(size_t) i].buffer.setSize (2, block);
        }

        std::vector<double> aloneLongest (8), aloneP999 (8);
        for (int i = 0; i < 8; ++i)
        {
            auto& run = runs[(size_t) i];
            run.durations.clear();
            runPaced ({ { &run } }, source, block, o.aloneSeconds);
            aloneLongest[(size_t) i] = percentile (run.durations, 100);
            aloneP999[(size_t) i] = percentile (run.durations, 99.9);
            run.durations.clear();
        }

        std::vector<std::vector<InstanceRun*>> groups (2);
        for (int i = 0; i < 8; ++i)
            groups[(size_t) (i / 4)].push_back (&runs[(size_t) i]);
        const double cpuStart = processCpuSeconds();
        const auto wallStart = Clock::now();
        const auto longestCycle = runPaced (groups, source, block, o.seconds);
        const double wall = std::chrono::duration<double> (Clock::now() - wallStart).count();
        const double cpu = processCpuSeconds() - cpuStart;

        std::printf ("\n## Eight stereo instances on two threads, 128-sample blocks, %.0f s (alone: %.0f s each)\n\n", o.seconds, o.aloneSeconds);
        std::printf ("| instance | thread | mode | longest alone (ms) | longest together (ms) | ratio | 99.9th pct alone / together (ms) |\n|---|---|---|---|---|---|---|\n");
        double worstRatio = 0.0;
        for (int i = 0; i < 8; ++i)
        {
            const auto& run = runs[(size_t) i];
            const double together = percentile (run.durations, 100);
            const double ratio = together / aloneLongest[(size_t) i];
            worstRatio = std::max (worstRatio, ratio);
            std::printf ("| %d | %d | %s | %.3f | %.3f | %.2f | %.3f / %.3f |\n", i, i / 4, modeName (run.mode), aloneLongest[(size_t) i],
                         together, ratio, aloneP999[(size_t) i], percentile (run.durations, 99.9));
        }
        std::printf ("\nworst together/alone ratio: %.2f\n", worstRatio);
        for (size_t g = 0; g < longestCycle.size(); ++g)
            std::printf ("thread %zu: longest cycle %.3f ms of a %.3f ms deadline\n", g, longestCycle[g], deadline);
        std::printf ("CPU: %.1f s in %.1f s of wall time (%.0f %% of one core)\n", cpu, wall, 100.0 * cpu / wall);
        std::fflush (stdout);
    }

    Options parse (int argc, char** argv)
    {
        Options o;
        o.audio = BREVONIX_BENCH_AUDIO;
        for (int i = 1; i < argc; ++i)
        {
            const std::string a = argv[i];
            const auto value = [&] { if (i + 1 >= argc) throw std::runtime_error ("missing value for " + a); return std::string (argv[++i]); };
            if (a == "--plugin") o.bundle = value();
            else if (a == "--audio") o.audio = value();
            else if (a == "--seconds") o.seconds = std::stod (value());
            else if (a == "--alone-seconds") o.aloneSeconds = std::stod (value());
            else if (a == "--only") o.only.addTokens (value(), ",", "");
            else throw std::runtime_error ("unknown option " + a);
        }
        if (o.bundle.isEmpty())
            throw std::runtime_error ("usage: brevonix_plugin_bench --plugin BUNDLE [--seconds S] [--alone-seconds S] [--only per-channel,block,instances]");
        return o;
    }
}

int main (int argc, char** argv)
{
    try
    {
        const auto options = parse (argc, argv);
        juce::ScopedJuceInitialiser_GUI juce;
        const auto speech = brevonix::test::readWavFirstChannel (options.audio);
        const auto wanted = [&options] (const char* name) { return options.only.isEmpty() || options.only.contains (name); };
        std::printf ("# %s\n", options.bundle.toRawUTF8());
        if (wanted ("per-channel")) perChannel (options, speech);
        if (wanted ("block"))       blockTimes (options, speech);
        if (wanted ("instances"))   instances (options, speech);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "brevonix_plugin_bench: %s\n", e.what());
        return 1;
    }
}
