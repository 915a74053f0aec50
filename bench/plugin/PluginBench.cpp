// What the plug-in costs as a host runs it: the built bundle loaded through
// the framework's VST3 hosting, its blocks paced in real time as a host's
// audio callback runs them (block n starts n block periods after the first;
// a thread woken more than a period late loses the periods in between, as a
// device's callback does), on host threads raised as hosts raise theirs.
//
//   per-channel   63.6 s of speech (the noisy recording six times) through
//                 the plug-in, stereo and mono, both modes, 512-sample blocks
//                 back to back; the process's CPU time (the inference worker
//                 included) per channel against the three official
//                 full-sequence networks run once over the same frames.
//   block         one stereo instance, 64-sample blocks at 48 kHz (--rate: the
//                 host's rate for every paced part), paced, for
//                 --seconds: every processBlock's duration (median, 99.9th
//                 percentile, longest), heap allocations on the audio thread,
//                 network requests run by the worker or taken back.
//   identity      Vocal rendered live (paced, the inference worker running
//                 the networks) and offline (in place), at 48 and 44.1 kHz:
//                 the largest difference between the two.
//   instances     eight stereo instances of a mode (--instances, --block) on
//                 two paced threads at 64-sample blocks for --seconds: each
//                 thread's cycle (its instances' blocks together) against the
//                 deadline, the CPU per channel against the floor,
//                 allocations and requests (--announce-threads: the threads
//                 print their ids and wait 2 s to be raised from outside).
//   bypass        what the plug-in's own BYPASS costs: the process's CPU per
//                 second of audio for one stereo instance of each mode with
//                 BYPASS off and on (it keeps the engine fed while bypassed).
//   scaling       8, 16, 24, 32 stereo Vocal instances (--counts) on two
//                 paced threads at 128-sample blocks: the cycle's 99.9th
//                 percentile, cycles over the deadline, the process's RSS,
//                 and the periods lost to late wake-ups (the machine's
//                 stalls: they are not the plug-in's blocks).
#include "MallocCounter.h"
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "WavFile.h"
#include "inference/InferenceRuntime.h"
#include "platform/Platform.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cmath>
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
    constexpr double modelRate = 48000.0;   // the networks' own
    double rate = 48000.0;                  // the host's (--rate)

    struct Options
    {
        juce::String bundle;
        std::string audio;
        double seconds = 60.0;
        juce::StringArray only;
        juce::StringArray instanceModes { "Vocal", "Narration" };
        int instanceCount = 8, instanceBlock = 64;
        bool announceThreads = false;
        std::vector<int> scalingCounts { 8, 16, 24, 32 };
    };

    using brevonix::platform::processCpuSeconds;
    using brevonix::platform::threadCpuSeconds;

    /** The plug-in's inference counters (run by the worker, taken back by an
        audio thread, waited for, largest group), read through the function
        the module exports for this; zeros when it has none. */
    struct Counters
    {
        long long byWorker = 0, takenBack = 0, late = 0, largestGroup = 0, takenOver = 0, dropped = 0, passes = 0;

        static Counters read (const juce::String& bundle)
        {
            Counters c;
            const auto binary = bundle + "/Contents/x86_64-linux/BREVONIX.so";
            // Already loaded by the framework's hosting: this only finds it.
            if (auto* module = brevonix::platform::loadLibrary (binary.toStdString()))
            {
                using Function = void (*) (long long*, int);
                if (auto f = reinterpret_cast<Function> (brevonix::platform::findSymbol (module, "brevonix_inference_counters")))
                {
                    long long v[7] {};
                    f (v, 7);
                    c = { v[0], v[1], v[2], v[3], v[4], v[5], v[6] };
                }
                brevonix::platform::unloadLibrary (module);
            }
            return c;
        }

        Counters operator- (const Counters& before) const
        {
            return { byWorker - before.byWorker, takenBack - before.takenBack, late - before.late, largestGroup,
                     takenOver - before.takenOver, dropped - before.dropped, passes - before.passes };
        }
    };

    /** An audio device's period clock, shared by the threads a host
        processes each period on: call k is due k periods after the start,
        plus the periods lost so far. A device buffers two periods, so a call
        that starts more than one period late has lost the periods in
        between: a host does not replay them back to back, it goes on from
        the device's next period, and all its threads with it (on a shared
        host, a thread stalled by the machine would otherwise run tens of
        blocks at once and count the machine's stall as the plug-in's). */
    struct DeviceClock
    {
        DeviceClock (Clock::time_point s, Clock::duration p) : start (s), period (p) {}

        const Clock::time_point start;
        const Clock::duration period;
        std::atomic<long long> lostPeriods { 0 };
        std::atomic<double> latestWakeMs { 0.0 };   // how late the latest call started
    };

    template <typename T>
    void raiseTo (std::atomic<T>& largest, T value) noexcept
    {
        for (T seen = largest.load(); value > seen && ! largest.compare_exchange_weak (seen, value);)
        {
        }
    }

    /** Runs fn for calls 0 … calls − 1, paced by the device clock.
        blockWhenLate: a late call still sleeps a moment first, as a callback
        that waits on its device does (a thread raised to real time under a
        bounded RLIMIT_RTTIME is killed if it never blocks). */
    template <class Fn>
    void paced (DeviceClock& clock, long long calls, Fn&& fn, bool blockWhenLate = false)
    {
        for (long long k = 0; k < calls; ++k)
        {
            const long long lostBefore = clock.lostPeriods.load();
            const auto due = clock.start + (k + lostBefore) * clock.period;
            if (blockWhenLate && Clock::now() >= due)
                std::this_thread::sleep_for (std::chrono::microseconds (50));
            std::this_thread::sleep_until (due);
            const auto late = Clock::now() - due;
            const double lateMs = std::chrono::duration<double, std::milli> (late).count();
            raiseTo (clock.latestWakeMs, lateMs);
            if (clock.period.count() > 0 && late > clock.period)
            {
                // Every thread late from the same stall asks for the same
                // total: the largest is kept, not their sum.
                raiseTo (clock.lostPeriods, lostBefore + (long long) (late / clock.period));
            }
            fn (k);
        }
    }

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
        return percentile (runs, 50) / (frames * 480 / modelRate);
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
            const double start = processCpuSeconds();
            plugin->processBlock (buffer, midi);
            cpu += processCpuSeconds() - start;
        }
        return cpu / channels / ((double) position / rate);
    }

    std::vector<float> longSignal (const std::vector<float>& speech)
    {
        std::vector<float> signal;
        for (int i = 0; i < 6; ++i)
            signal.insert (signal.end(), speech.begin(), speech.end());
        return signal;
    }

    // Measured anew each time: a shared host's speed drifts within a run.
    double floorRealTimeFactor (const Options& o, const std::vector<float>& speech)
    {
        return fullSequenceRealTimeFactor (longSignal (speech), o.bundle);
    }

    void perChannel (const Options& o, const std::vector<float>& speech)
    {
        const auto signal = longSignal (speech);
        const double floorRtf = floorRealTimeFactor (o, speech);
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

    // ---------------------------------------------------------------- bypass

    void bypassCost (const Options& o, const std::vector<float>& speech)
    {
        const int block = 512;
        const auto signal = longSignal (speech);
        std::printf ("\n## The plug-in's own BYPASS (%.1f s of speech, one stereo instance, %d-sample blocks)\n\n", (double) signal.size() / rate, block);
        std::printf ("| mode | process CPU per second of audio, BYPASS off (s) | BYPASS on (s) | on / off |\n|---|---|---|---|\n");
        for (int mode : { 1, 0 })
        {
            double perSecond[2] {};
            for (int bypassed : { 0, 1 })
            {
                auto plugin = makeInstance (o.bundle, mode, 2, block);
                for (auto* p : plugin->getParameters())
                    if (p->getName (64) == "Bypass")
                        p->setValueNotifyingHost ((float) bypassed);
                juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
                Source source { signal };
                juce::AudioBuffer<float> buffer (2, block);
                juce::MidiBuffer midi;
                const double start = processCpuSeconds();
                long long position = 0;
                for (; position + block <= (long long) signal.size(); position += block)
                {
                    source.fill (buffer, position);
                    plugin->processBlock (buffer, midi);
                }
                perSecond[bypassed] = (processCpuSeconds() - start) / ((double) position / rate);
            }
            std::printf ("| %s | %.4f | %.4f | %.2f |\n", modeName (mode), perSecond[0], perSecond[1], perSecond[1] / perSecond[0]);
            std::fflush (stdout);
        }
    }

    // ---------------------------------------------------------------- block

    void blockTimes (const Options& o, const std::vector<float>& speech)
    {
        const int block = 64;
        const double deadline = 1000.0 * block / rate;
        std::printf ("\n## processBlock of one stereo instance, 64-sample blocks at %g kHz, paced, %.0f s\n\n", rate / 1000.0, o.seconds);
        // The longest block's own CPU time tells work from waiting for a core
        // (read outside the timed stretch, so it can only come out larger).
        std::printf ("| mode | median (ms) | 99th / 99.9th pct (ms) | the blocks' own CPU: 99th / 99.9th pct (ms) | longest (ms) | longest: the thread's CPU (ms) | over the %.2f ms deadline | allocations | requests by worker / taken back / late |\n", deadline);
        std::printf ("|---|---|---|---|---|---|---|---|---|\n");
        for (int mode : { 1, 0 })
        {
            auto plugin = makeInstance (o.bundle, mode, 2, block);
            Source source { speech };
            juce::AudioBuffer<float> buffer (2, block);
            const long long total = (long long) (o.seconds * rate / block);
            std::vector<double> durations, cpuTimes;
            durations.reserve ((size_t) total);
            cpuTimes.reserve ((size_t) total);
            long allocations = 0;
            const auto before = Counters::read (o.bundle);
            std::thread host ([&] {
                brevonix::platform::raiseToHostAudioPriority();
                juce::MidiBuffer midi;
                const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (block / rate));
                // The first second after prepare is not measured.
                const long long warmUp = (long long) (rate / block);
                DeviceClock clock (Clock::now(), period);
                paced (clock, total + warmUp, [&] (long long k) {
                    source.fill (buffer, k * block);
                    const double cpu0 = brevonix::platform::threadCpuSeconds();
                    brevonix::bench::armAllocationCount (true);
                    const auto t0 = Clock::now();
                    plugin->processBlock (buffer, midi);
                    const auto t1 = Clock::now();
                    brevonix::bench::armAllocationCount (false);
                    const double cpu1 = brevonix::platform::threadCpuSeconds();
                    if (k < warmUp)
                        return;
                    durations.push_back (std::chrono::duration<double, std::milli> (t1 - t0).count());
                    cpuTimes.push_back (1000.0 * (cpu1 - cpu0));
                });
                allocations = brevonix::bench::allocationCount();
            });
            host.join();
            const auto counters = Counters::read (o.bundle) - before;
            const auto over = std::count_if (durations.begin(), durations.end(), [deadline] (double d) { return d > deadline; });
            if (durations.empty())
                continue;
            const auto longest = (size_t) (std::max_element (durations.begin(), durations.end()) - durations.begin());
            std::printf ("| %s | %.3f | %.3f / %.3f | %.3f / %.3f | %.3f | %.3f | %ld of %zu | %ld | %lld / %lld / %lld |\n", modeName (mode), percentile (durations, 50),
                         percentile (durations, 99), percentile (durations, 99.9), percentile (cpuTimes, 99), percentile (cpuTimes, 99.9),
                         durations[longest], cpuTimes[longest], (long) over, durations.size(), allocations,
                         counters.byWorker, counters.takenBack, counters.late);
            std::fflush (stdout);
        }
    }

    // ---------------------------------------------------------------- identity

    /** The recording through a Vocal instance at `sampleRate` in 64-sample
        stereo blocks: offline (the host says non-real-time: the networks run
        in place) or paced in real time on a raised thread (they go to the
        inference worker). */
    std::vector<float> renderVocal (const Options& o, const std::vector<float>& speech, double sampleRate, bool live)
    {
        const int block = 64;
        juce::VST3PluginFormat format;
        juce::String error;
        auto plugin = format.createInstanceFromDescription (description (o.bundle), sampleRate, block, error);
        if (plugin == nullptr)
            throw std::runtime_error ("cannot load the plug-in: " + error.toStdString());
        for (auto* p : plugin->getParameters())
            if (p->getName (64) == "Mode")
                p->setValueNotifyingHost (1.0f);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        plugin->setNonRealtime (! live);
        plugin->prepareToPlay (sampleRate, block);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        const long long blocks = (long long) speech.size() / block;
        std::vector<float> out ((size_t) (blocks * block * 2));
        juce::AudioBuffer<float> buffer (2, block);
        std::thread host ([&] {
            if (live)
                brevonix::platform::raiseToHostAudioPriority();
            juce::MidiBuffer midi;
            const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (live ? block / sampleRate : 0.0));
            DeviceClock clock (Clock::now(), period);
            paced (clock, blocks, [&] (long long k) {
                for (int c = 0; c < 2; ++c)
                    for (int s = 0; s < block; ++s)
                        buffer.setSample (c, s, (c == 0 ? 1.0f : 0.5f) * speech[(size_t) ((k * block + s + c * 12345) % (long long) speech.size())]);
                plugin->processBlock (buffer, midi);
                for (int c = 0; c < 2; ++c)
                    std::copy_n (buffer.getReadPointer (c), block, out.begin() + (long) ((2 * k + c) * block));
            });
        });
        host.join();
        return out;
    }

    void identity (const Options& o, const std::vector<float>& speech)
    {
        std::printf ("\n## Vocal, live against offline (%.1f s of speech, stereo, 64-sample blocks)\n\n", (double) speech.size() / rate);
        std::printf ("| host rate | largest difference | requests by worker / taken back / late (live) |\n|---|---|---|\n");
        for (double sampleRate : { 48000.0, 44100.0 })
        {
            const auto offline = renderVocal (o, speech, sampleRate, false);
            const auto before = Counters::read (o.bundle);
            const auto live = renderVocal (o, speech, sampleRate, true);
            const auto counters = Counters::read (o.bundle) - before;
            float largest = 0.0f;
            for (size_t i = 0; i < offline.size(); ++i)
                largest = std::max (largest, std::abs (offline[i] - live[i]));
            std::printf ("| %.1f kHz | %g | %lld / %lld / %lld |\n", sampleRate / 1000.0, (double) largest,
                         counters.byWorker, counters.takenBack, counters.late);
            std::fflush (stdout);
        }
    }

    // ---------------------------------------------------------------- instances

    struct InstanceRun
    {
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        long long offset = 0;
        juce::AudioBuffer<float> buffer;
    };

    struct InstanceFigures
    {
        std::vector<std::vector<double>> cycleTimes;
        std::vector<long> allocations;
        double cpu = 0.0, audioSeconds = 0.0;
        double openSeconds = 0.0;   // making and preparing the instances, as a host opening the session
        std::size_t residentBytes = 0;
        Counters counters;
        long long lostPeriods = 0;   // to late wake-ups (see DeviceClock)
        double latestWakeMs = 0.0;
    };

    /** count stereo instances of a mode on two paced threads at `block`
        samples for --seconds. With announceThreads, each thread prints its
        id and sleeps 2 s first, so a script can raise it from outside as a
        DAW's real-time set-up does (chrt). */
    InstanceFigures runInstances (const Options& o, const std::vector<float>& speech, int mode, int count, int block)
    {
        Source source { speech };
        std::vector<InstanceRun> runs ((size_t) count);
        const auto opening = Clock::now();
        for (int i = 0; i < count; ++i)
        {
            runs[(size_t) i].offset = (long long) i * 48000;
            runs[(size_t) i].plugin = makeInstance (o.bundle, mode, 2, block);
            runs[(size_t) i].buffer.setSize (2, block);
        }
        // Hosts prepare again before they play.
        for (auto& run : runs)
        {
            run.plugin->releaseResources();
            run.plugin->prepareToPlay (rate, block);
        }
        InstanceFigures f;
        f.openSeconds = std::chrono::duration<double> (Clock::now() - opening).count();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        const long long cycles = (long long) (o.seconds * rate / block);
        // The first second after prepare is not measured.
        const long long warmUp = (long long) (rate / block);
        const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (block / rate));
        f.cycleTimes.resize (2);
        f.allocations.resize (2);
        std::atomic<int> announced { 0 };
        std::vector<std::thread> threads;
        Counters before;
        // The process's CPU is taken over the measured cycles only: the
        // first second also finishes what the instances load in the
        // background, which a session pays once.
        std::atomic<double> cpuStart { 0.0 };
        std::atomic<bool> started { false };
        // Both threads process each period, as a host's do.
        std::unique_ptr<DeviceClock> clock;
        for (int g = 0; g < 2; ++g)
        {
            threads.emplace_back ([&, g] {
                if (o.announceThreads)
                {
                    std::fprintf (stderr, "host-thread %ld\n", brevonix::platform::currentThreadId());
                    std::this_thread::sleep_for (std::chrono::seconds (2));
                }
                else
                {
                    brevonix::platform::raiseToHostAudioPriority();
                }
                announced.fetch_add (1);
                while (! started.load())
                    std::this_thread::sleep_for (std::chrono::microseconds (100));
                juce::MidiBuffer midi;
                auto& times = f.cycleTimes[(size_t) g];
                times.reserve ((size_t) cycles);
                paced (*clock, cycles + warmUp, [&] (long long k) {
                    const bool measured = k >= warmUp;
                    if (g == 0 && k == warmUp)
                        cpuStart = processCpuSeconds();
                    brevonix::bench::armAllocationCount (measured);
                    const auto t0 = Clock::now();
                    for (int i = g; i < count; i += 2)
                    {
                        auto& run = runs[(size_t) i];
                        source.fill (run.buffer, run.offset + k * block);
                        run.plugin->processBlock (run.buffer, midi);
                    }
                    const auto t1 = Clock::now();
                    brevonix::bench::armAllocationCount (false);
                    if (measured)
                        times.push_back (std::chrono::duration<double, std::milli> (t1 - t0).count());
                }, o.announceThreads);
                f.allocations[(size_t) g] = brevonix::bench::allocationCount();
            });
        }
        while (announced.load() < 2)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        before = Counters::read (o.bundle);
        clock = std::make_unique<DeviceClock> (Clock::now(), period);
        started = true;
        for (auto& t : threads)
            t.join();
        f.lostPeriods = clock->lostPeriods.load();
        f.latestWakeMs = clock->latestWakeMs.load();
        f.cpu = processCpuSeconds() - cpuStart;
        f.counters = Counters::read (o.bundle) - before;
        f.audioSeconds = (double) cycles * block / rate;
        f.residentBytes = brevonix::platform::residentBytes();
        return f;
    }

    std::vector<double> allCycles (const InstanceFigures& f)
    {
        std::vector<double> all;
        for (const auto& t : f.cycleTimes)
            all.insert (all.end(), t.begin(), t.end());
        return all;
    }

    void instances (const Options& o, const std::vector<float>& speech, int mode)
    {
        const int block = o.instanceBlock;
        const int count = o.instanceCount;
        const double deadline = 1000.0 * block / rate;
        // The floor before and after the run: on a shared host it moves by
        // more than the figures compared with it, and their mean is taken.
        const double floorBefore = floorRealTimeFactor (o, speech);
        const auto f = runInstances (o, speech, mode, count, block);
        const double floorAfter = floorRealTimeFactor (o, speech);
        const double floorRtf = 0.5 * (floorBefore + floorAfter);
        const double perChannel = f.cpu / (2.0 * count) / f.audioSeconds;

        std::printf ("\n## %d stereo %s instances on two paced threads, %d-sample blocks, %.0f s%s\n\n", count, modeName (mode), block, o.seconds,
                     o.announceThreads ? " (host threads raised from outside)" : "");
        std::printf ("| thread | cycle median (ms) | 99.9th pct (ms) | longest (ms) | cycles over the %.2f ms deadline | allocations |\n|---|---|---|---|---|---|\n", deadline);
        for (int g = 0; g < 2; ++g)
        {
            const auto& times = f.cycleTimes[(size_t) g];
            const auto over = std::count_if (times.begin(), times.end(), [deadline] (double d) { return d > deadline; });
            std::printf ("| %d | %.3f | %.3f | %.3f | %ld of %zu | %ld |\n", g, percentile (times, 50), percentile (times, 99.9),
                         percentile (times, 100), (long) over, times.size(), f.allocations[(size_t) g]);
        }
        const auto all = allCycles (f);
        const auto over = std::count_if (all.begin(), all.end(), [deadline] (double d) { return d > deadline; });
        std::printf ("| both | %.3f | %.3f | %.3f | %ld of %zu | |\n", percentile (all, 50), percentile (all, 99.9), percentile (all, 100), (long) over, all.size());
        std::printf ("\nCPU: %.4f x real time per channel (process CPU %.1f s / %d channels / %.1f s of audio) = %.2f x the full-sequence floor (%.4f: %.4f before the run, %.4f after)\n",
                     perChannel, f.cpu, 2 * count, f.audioSeconds, perChannel / floorRtf, floorRtf, floorBefore, floorAfter);
        std::printf ("network requests: %lld run by a worker, %lld taken back by a host thread, %lld waited for, %lld taken over from a worker still running them "
                     "(%lld late results dropped); largest group in one pass: %lld; RSS %.0f MB; "
                     "periods lost to late wake-ups %lld (latest wake-up %.1f ms)\n",
                     f.counters.byWorker, f.counters.takenBack, f.counters.late, f.counters.takenOver, f.counters.dropped, f.counters.largestGroup,
                     (double) f.residentBytes / 1e6, f.lostPeriods, f.latestWakeMs);
        std::fflush (stdout);
    }

    /** Vocal at 128-sample blocks on two paced threads, more and more instances. */
    void scaling (const Options& o, const std::vector<float>& speech)
    {
        const int block = 128;
        const double deadline = 1000.0 * block / rate;
        std::printf ("\n## Stereo Vocal instances on two paced threads, %d-sample blocks, %.0f s each\n\n", block, o.seconds);
        std::printf ("| instances | cycle median (ms) | 99.9th pct (ms) | longest (ms) | cycles over the %.2f ms deadline | process RSS (MB) | by worker / taken back / waited / taken over / dropped | requests per worker pass | opened and prepared in (s) | periods lost to late wake-ups (latest wake-up, ms) |\n", deadline);
        std::printf ("|---|---|---|---|---|---|---|---|---|---|\n");
        for (int count : o.scalingCounts)
        {
            const auto f = runInstances (o, speech, 1, count, block);
            const auto all = allCycles (f);
            const auto over = std::count_if (all.begin(), all.end(), [deadline] (double d) { return d > deadline; });
            std::printf ("| %d | %.3f | %.3f | %.3f | %ld of %zu | %.0f | %lld / %lld / %lld / %lld / %lld | %.1f | %.1f | %lld (%.1f) |\n", count, percentile (all, 50),
                         percentile (all, 99.9), percentile (all, 100), (long) over, all.size(), (double) f.residentBytes / 1e6,
                         f.counters.byWorker, f.counters.takenBack, f.counters.late, f.counters.takenOver, f.counters.dropped,
                         f.counters.passes > 0 ? (double) f.counters.byWorker / (double) f.counters.passes : 0.0, f.openSeconds,
                         f.lostPeriods, f.latestWakeMs);
            std::fflush (stdout);
        }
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
            else if (a == "--only") o.only.addTokens (value(), ",", "");
            else if (a == "--modes") { o.instanceModes.clear(); o.instanceModes.addTokens (value(), ",", ""); }
            else if (a == "--instances") o.instanceCount = std::stoi (value());
            else if (a == "--block") o.instanceBlock = std::stoi (value());
            else if (a == "--rate") rate = std::stod (value());
            else if (a == "--announce-threads") o.announceThreads = true;
            else if (a == "--counts")
            {
                juce::StringArray counts;
                counts.addTokens (value(), ",", "");
                o.scalingCounts.clear();
                for (const auto& c : counts)
                    o.scalingCounts.push_back (c.getIntValue());
            }
            else throw std::runtime_error ("unknown option " + a);
        }
        if (o.bundle.isEmpty())
            throw std::runtime_error ("usage: brevonix_plugin_bench --plugin BUNDLE [--seconds S] [--only per-channel,block,identity,instances,scaling] [--modes Vocal,Narration] [--instances N] [--block B] [--rate HZ] [--announce-threads] [--counts 8,16,24,32]");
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
        if (wanted ("identity"))    identity (options, speech);
        if (wanted ("instances"))
            for (int mode : { 1, 0 })
                if (options.instanceModes.contains (modeName (mode)))
                    instances (options, speech, mode);
        if (wanted ("bypass"))      bypassCost (options, speech);
        if (wanted ("scaling"))     scaling (options, speech);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "brevonix_plugin_bench: %s\n", e.what());
        return 1;
    }
}
