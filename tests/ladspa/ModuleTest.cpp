// The LADSPA module as a host drives it, over a stand-in library that only
// delays (1440 samples, as the real one does): what comes out must be the
// input delayed by exactly the latency the module reports, at every rate,
// block size and port arrangement, with nothing allocated, locked or opened
// while it runs.
#include "FakeDfControl.h"
#include "LadspaPlugin.h"
#include "ProcessCounters.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using brevonix::test::LadspaPlugin;

namespace
{
    const std::string moduleWithFake = LADSPA_WITH_FAKE_PATH;
    const std::string moduleWithoutLibrary = LADSPA_WITHOUT_LIBRARY_PATH;

    fakedf::Control& fake()
    {
        static void* library = dlopen (FAKE_DF_SUPPORT_PATH, RTLD_NOW | RTLD_LOCAL);
        using ControlFunction = fakedf::Control* (*)();
        static auto* control = reinterpret_cast<ControlFunction> (dlsym (library, "fake_df_control"))();
        return *control;
    }

    const LADSPA_Descriptor* withFake()
    {
        static const auto* descriptor = brevonix::test::loadDescriptor (moduleWithFake);
        return descriptor;
    }

    /** Sines well inside every rate's pass band, so a converter's output can
        be compared with a delayed copy of its input sample for sample. */
    std::vector<float> tones (int length, double rate, double phase = 0.0)
    {
        std::vector<float> x ((size_t) length);
        for (int i = 0; i < length; ++i)
        {
            const double t = i / rate;
            x[(size_t) i] = (float) (0.3 * std::sin (2 * M_PI * 220 * t + phase) + 0.2 * std::sin (2 * M_PI * 1000 * t)
                                     + 0.1 * std::sin (2 * M_PI * 3100 * t + 1.0));
        }
        return x;
    }

    /** Level in dB of output minus input delayed by `delay`, after the start-up. */
    double misalignmentDb (const std::vector<float>& input, const std::vector<float>& output, int delay, int settle)
    {
        double error = 0.0, signal = 0.0;
        for (size_t i = (size_t) (delay + settle); i < output.size(); ++i)
        {
            const double d = output[i] - input[i - (size_t) delay];
            error += d * d;
            signal += (double) input[i - (size_t) delay] * input[i - (size_t) delay];
        }
        return 10 * std::log10 (std::max (error, 1e-30) / std::max (signal, 1e-30));
    }
}

TEST (LadspaModule, DescribesOneMonoPlugin)
{
    const auto* d = withFake();
    ASSERT_NE (d, nullptr);
    EXPECT_STREQ (d->Label, "brevonix_mono");
    EXPECT_EQ (d->PortCount, 5u);
    EXPECT_EQ (brevonix::test::loadDescriptor (moduleWithFake), d);
    void* module = dlopen (moduleWithFake.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE (module, nullptr);
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function> (dlsym (module, "ladspa_descriptor"));
    EXPECT_EQ (entry (1), nullptr);
}

// The latency port tells the truth: output = input delayed by it, at the
// library's own rate and through the converter, however the host cuts the
// stream (including runs longer than the module takes at once) and whether
// or not input and output share a buffer. Where the library's delay is not a
// whole number of host samples (22050 Hz: 661.5) it is the nearest one.
TEST (LadspaModule, OutputIsTheInputDelayedByTheReportedLatency)
{
    struct Case { unsigned long rate; bool wholeDelay; bool inPlace; std::vector<int> blocks; };
    const Case cases[] = {
        { 48000, true, false, { 64 } },
        { 48000, true, true, { 1, 480, 4096, 33 } },
        { 44100, true, false, { 512 } },
        { 44100, true, true, { 5000, 1, 441, 1023 } },
        { 96000, true, false, { 8192 } },
        { 32000, true, true, { 100 } },
        { 22050, false, false, { 256, 17 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("rate " + std::to_string (c.rate) + (c.inPlace ? ", in place" : ""));
        LadspaPlugin plugin (withFake(), c.rate);
        ASSERT_TRUE (plugin.isValid());
        plugin.activate();
        const auto input = tones ((int) c.rate * 2, (double) c.rate);
        const auto output = plugin.stream (input, c.blocks, c.inPlace);
        ASSERT_EQ (output.size(), input.size());

        const int latency = (int) plugin.latency;
        EXPECT_EQ (plugin.latency, (float) latency) << "a whole number of samples";
        if (c.rate == 48000)
        {
            EXPECT_EQ (latency, 1920);
        }
        const int settle = (int) c.rate / 10;
        const double atLatency = misalignmentDb (input, output, latency, settle);
        if (c.wholeDelay)
        {
            EXPECT_LT (atLatency, -60.0);
        }
        EXPECT_LT (atLatency, misalignmentDb (input, output, latency - 1, settle) - 3.0);
        EXPECT_LT (atLatency, misalignmentDb (input, output, latency + 1, settle) - 3.0);
    }
}

TEST (LadspaModule, RatesItCannotServePassTheAudioUnchangedWithNoLatency)
{
    for (unsigned long rate : { 0ul, 500ul, 1000000ul })
    {
        SCOPED_TRACE (rate);
        const int createsBefore = fake().creates;
        LadspaPlugin plugin (withFake(), rate);
        ASSERT_TRUE (plugin.isValid());
        plugin.activate();
        const auto input = tones (5000, 48000.0);
        EXPECT_EQ (plugin.stream (input, { 700 }), input);
        EXPECT_EQ (plugin.latency, 0.0f);
        EXPECT_EQ (fake().creates, createsBefore) << "no state is built for nothing";
    }
}

TEST (LadspaModule, ControlsReachTheLibraryAsThePluginsKnobsDo)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case { float strength, voiceProtect, attenLim, beta; };
    const Case cases[] = {
        { 75.0f, 85.0f, 75.0f, 0.0075f },
        { 0.0f, 100.0f, 0.1f, 0.0f },
        { 100.0f, 0.0f, 100.0f, 0.05f },
        { 40.0f, 50.0f, 40.0f, 0.025f },
        { 250.0f, -30.0f, 100.0f, 0.05f },   // outside the ports' range: clamped
        { nan, nan, 75.0f, 0.0075f },        // not a number: the defaults
    };
    LadspaPlugin plugin (withFake(), 48000);
    plugin.activate();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.strength) + " / " + std::to_string (c.voiceProtect));
        plugin.strength = c.strength;
        plugin.voiceProtect = c.voiceProtect;
        fake().lastAttenLim = fake().lastPostFilterBeta = -1.0f;
        plugin.run (std::vector<float> (480, 0.0f));
        EXPECT_FLOAT_EQ (fake().lastAttenLim, c.attenLim);
        EXPECT_FLOAT_EQ (fake().lastPostFilterBeta, c.beta);
    }
    EXPECT_STREQ (fake().lastArchivePath + std::string (fake().lastArchivePath).rfind ('/'), "/brevonix_dfnet3.tar.gz");
}

TEST (LadspaModule, RunAllocatesLocksAndOpensNothing)
{
    if (! brevonix::test::processCountingAvailable())
        GTEST_SKIP() << "the sanitizers own malloc and the locks in this build";
    for (unsigned long rate : { 48000ul, 44100ul, 22050ul })
    {
        SCOPED_TRACE (rate);
        LadspaPlugin plugin (withFake(), rate);
        plugin.activate();
        plugin.reserve (20000);
        const auto input = tones (20000, (double) rate);
        std::copy (input.begin(), input.end(), plugin.inputData());
        plugin.connect (false);
        plugin.runBuffered (4096);   // warmed up once, as a host's first cycle would be

        const long framesBefore = fake().framesProcessed;
        brevonix::test::ProcessCounter counter;
        for (unsigned long n : { 1ul, 64ul, 480ul, 1024ul, 1025ul, 20000ul, 333ul })
            plugin.runBuffered (n);
        const auto counts = counter.counts();
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.locks, 0);
        EXPECT_EQ (counts.fileOpens, 0);
        EXPECT_GT (fake().framesProcessed, framesBefore);
    }
}

// Two instances in one process share nothing but the library: each gives
// exactly what it gives alone, however their runs interleave.
TEST (LadspaModule, InstancesAreIndependent)
{
    const auto a = tones (48000, 48000.0), b = tones (48000, 48000.0, 1.3);
    std::vector<float> aloneA, aloneB;
    {
        LadspaPlugin plugin (withFake(), 48000);
        plugin.activate();
        aloneA = plugin.stream (a, { 512 });
    }
    {
        LadspaPlugin plugin (withFake(), 48000);
        plugin.activate();
        aloneB = plugin.stream (b, { 300 });
    }

    const int statesBefore = fake().liveStates();
    {
        LadspaPlugin first (withFake(), 48000), second (withFake(), 48000);
        first.activate();
        second.activate();
        EXPECT_EQ (fake().liveStates(), statesBefore + 2);
        std::vector<float> outA, outB;
        for (size_t pos = 0; pos < a.size(); pos += 600)
        {
            const size_t n = std::min<size_t> (600, a.size() - pos);
            const auto blockA = first.run (std::vector<float> (a.begin() + (long) pos, a.begin() + (long) (pos + n)));
            const auto blockB = second.run (std::vector<float> (b.begin() + (long) pos, b.begin() + (long) (pos + n)));
            outA.insert (outA.end(), blockA.begin(), blockA.end());
            outB.insert (outB.end(), blockB.begin(), blockB.end());
        }
        EXPECT_EQ (outA, aloneA);
        EXPECT_EQ (outB, aloneB);
    }
    EXPECT_EQ (fake().liveStates(), statesBefore) << "cleanup frees each instance's state";
}

// A host re-activates an instance whenever its graph wakes (PipeWire does,
// on its main loop) to start a new stream: nothing of the old one may come
// out, and the state is reset in place, never built (the model loaded) again.
TEST (LadspaModule, ActivateStartsAfreshWithoutRebuilding)
{
    const auto first = tones (20000, 44100.0, 0.4), second = tones (30000, 44100.0, 2.0);

    LadspaPlugin fresh (withFake(), 44100);
    fresh.activate();
    const auto expected = fresh.stream (second, { 256 });

    const int createsBefore = fake().creates, resetsBefore = fake().resets;
    LadspaPlugin reused (withFake(), 44100);
    reused.activate();
    reused.activate();
    EXPECT_EQ (fake().resets, resetsBefore) << "an unused state needs no reset";
    for (int wake = 1; wake <= 3; ++wake)
    {
        reused.stream (first, { 1000 });
        reused.activate();
        EXPECT_EQ (reused.stream (second, { 256 }), expected) << "wake " << wake;
        EXPECT_EQ (fake().resets, resetsBefore + wake);
    }
    EXPECT_EQ (fake().creates, createsBefore + 1) << "one state for the instance's whole life";
}

// Without a state the audio passes undenoised, which a user cannot hear is
// wrong: the host's log gets one line saying why, however often the host
// instantiates and wakes the module (each module file is a process's copy).
TEST (LadspaModule, AStateThatCannotBeBuiltIsReportedOnce)
{
    const auto* bare = brevonix::test::loadDescriptor (moduleWithoutLibrary);
    ASSERT_NE (bare, nullptr);
    testing::internal::CaptureStderr();
    fake().failCreate = true;
    for (int round = 0; round < 2; ++round)
        for (const auto* descriptor : { withFake(), bare })
        {
            LadspaPlugin plugin (descriptor, 48000);
            plugin.activate();
            plugin.run (std::vector<float> (960, 0.1f));
            plugin.activate();
        }
    fake().failCreate = false;
    LadspaPlugin working (withFake(), 48000);
    working.activate();
    const std::string log = testing::internal::GetCapturedStderr();

    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = log.find ('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back (log.substr (start, end - start));
    ASSERT_EQ (lines.size(), 2u) << log;
    EXPECT_NE (lines[0].find ("the model /"), std::string::npos) << lines[0];
    EXPECT_NE (lines[0].find ("brevonix_dfnet3.tar.gz could not be loaded"), std::string::npos) << lines[0];
    EXPECT_NE (lines[1].find ("without_library/brevonix_ladspa/libdf.so is missing"), std::string::npos) << lines[1];
    for (const auto& line : lines)
        EXPECT_NE (line.find ("brevonix_ladspa: no denoiser ("), std::string::npos) << line;
}

// Without the library beside it, the module still reports and keeps its
// latency: the audio passes through, delayed, so a host's alignment holds.
TEST (LadspaModule, WithoutItsLibraryTheAudioPassesWithTheSameDelay)
{
    const auto* descriptor = brevonix::test::loadDescriptor (moduleWithoutLibrary);
    ASSERT_NE (descriptor, nullptr);
    for (unsigned long rate : { 48000ul, 44100ul })
    {
        SCOPED_TRACE (rate);
        LadspaPlugin bare (descriptor, rate), full (withFake(), rate);
        bare.activate();
        full.activate();
        const auto input = tones ((int) rate, (double) rate);
        const auto passed = bare.stream (input, { 512 });
        EXPECT_EQ (passed, full.stream (input, { 512 }));
        EXPECT_EQ (bare.latency, full.latency);
    }
}
