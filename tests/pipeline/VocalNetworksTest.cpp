// The pipeline with the real per-frame networks in the inference runtime.
#include "SignalMetrics.h"
#include "TestNetworks.h"
#include "TestSetup.h"
#include "WavFile.h"
#include "pipeline/ModelRunnerNetworks.h"
#include "pipeline/StreamingEngines.h"
#include "inference/InferenceService.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace brevonix::pipeline::testing
{
    namespace t = brevonix::test;

    std::unique_ptr<ChannelEngine> makeRealEngine()
    {
        auto networks = std::make_unique<ModelRunnerNetworks>();
        const auto enc = t::derivedPath ("enc_stream.onnx"), erb = t::derivedPath ("erb_dec_stream.onnx"),
                   df = t::derivedPath ("df_dec_stream.onnx");
        if (! networks->runner.createSessions (t::testEnvironment(), enc.c_str(), erb.c_str(), df.c_str()))
            return nullptr;
        auto engine = std::make_unique<ChannelEngine> (std::move (networks));
        engine->resetState();
        return engine;
    }

    class VocalNetworks : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            noisy = new std::vector<float> (t::readWavFirstChannel (t::audioPath ("noisy_snr0.wav")));
            clean = new std::vector<float> (t::readWavFirstChannel (t::audioPath ("clean_freesound_33711.wav")));
        }
        static void TearDownTestSuite() { delete noisy; delete clean; }

        static std::vector<float> wholeFrames (std::vector<float> x)
        {
            x.resize (x.size() / hopSize * hopSize + (size_t) engineSampleDelay + hopSize, 0.0f);
            return std::vector<float> (x.begin(), x.begin() + (long) (x.size() / hopSize * hopSize));
        }

        /** The first hops of the noisy recording on the left; on the right
            a shifted copy at half level, so the channels differ. */
        static std::pair<std::vector<float>, std::vector<float>> stereoSpeech (size_t hops)
        {
            auto left = wholeFrames (*noisy);
            left.resize (std::min<size_t> (left.size(), hops * hopSize));
            std::vector<float> right (left.size());
            for (size_t i = 0; i < right.size(); ++i)
                right[i] = 0.5f * left[(i + 12345) % left.size()];
            return { std::move (left), std::move (right) };
        }

        static inline std::vector<float>* noisy = nullptr;
        static inline std::vector<float>* clean = nullptr;
    };

    TEST_F (VocalNetworks, DenoisesTheNoisyRecording)
    {
        ASSERT_FALSE (noisy->empty());
        auto engine = makeRealEngine();
        ASSERT_NE (engine, nullptr);
        engine->strength = 1.0f;
        const auto out = runEngine (*engine, wholeFrames (*noisy));
        const double before = siSdr (*clean, *noisy, 0);
        const double after = siSdr (*clean, out, (size_t) engineSampleDelay);
        RecordProperty ("si_sdr_noisy_db", std::to_string (before));
        RecordProperty ("si_sdr_enhanced_db", std::to_string (after));
        std::printf ("SI-SDR noisy %.2f dB, enhanced %.2f dB\n", before, after);
        EXPECT_NEAR (before, 6.05, 0.05);
        EXPECT_GE (after, 19.7);
    }

    TEST_F (VocalNetworks, StrengthZeroIsTheInputDelayedWhateverTheNetworksSay)
    {
        auto engine = makeRealEngine();
        ASSERT_NE (engine, nullptr);
        engine->strength = 0.0f;
        const auto in = wholeFrames (*noisy);
        const auto out = runEngine (*engine, in);
        float worst = 0;
        for (size_t i = (size_t) engineSampleDelay; i < in.size(); ++i)
            worst = std::max (worst, std::fabs (out[i] - in[i - (size_t) engineSampleDelay]));
        EXPECT_LT (worst, 1e-5f);
    }

    TEST_F (VocalNetworks, RecoversWithin100msAfterABlockOfNaN)
    {
        auto reference = makeRealEngine();
        auto poisoned = makeRealEngine();
        ASSERT_TRUE (reference && poisoned);
        auto in = wholeFrames (*noisy);
        const auto cleanOut = runEngine (*reference, in);

        const size_t badFrom = 2 * 48000, badTo = badFrom + 512;
        for (size_t i = badFrom; i < badTo; ++i)
            in[i] = std::numeric_limits<float>::quiet_NaN();
        const auto out = runEngine (*poisoned, in);
        for (float v : out)
            ASSERT_TRUE (std::isfinite (v));

        // From 100 ms after the bad block on, as good as the undisturbed run.
        const size_t from = badTo + 4800;
        const double undisturbed = siSdr (*clean, cleanOut, (size_t) engineSampleDelay, from);
        const double recovered = siSdr (*clean, out, (size_t) engineSampleDelay, from);
        std::printf ("after the NaN block: %.2f dB (undisturbed %.2f dB)\n", recovered, undisturbed);
        EXPECT_GT (recovered, undisturbed - 0.5);
        EXPECT_GT (recovered, 15.0);
    }

    TEST_F (VocalNetworks, MidStreamResetEqualsAFreshEngine)
    {
        auto used = makeRealEngine();
        auto fresh = makeRealEngine();
        ASSERT_TRUE (used && fresh);
        const auto in = wholeFrames (*noisy);
        runEngine (*used, std::vector<float> (in.begin(), in.begin() + 37 * hopSize));
        used->resetState();
        const std::vector<float> tail (in.begin() + 100 * hopSize, in.begin() + 160 * hopSize);
        EXPECT_EQ (runEngine (*used, tail), runEngine (*fresh, tail));
    }

    /** Stands in for a runtime that fails on one chosen run. */
    class FailingNetworks : public NeutralNetworks
    {
    public:
        int failOnRun = -1;
        bool runNetworks (const float* e, const float* c, float* g, float* k) override
        {
            if (runs == failOnRun)
            {
                ++runs;
                throw std::runtime_error ("runtime failure");
            }
            return NeutralNetworks::runNetworks (e, c, g, k);
        }
    };

    // A runtime error costs the channel the hop that needed the failed run,
    // and that channel alone starts afresh at once; the other goes on.
    TEST (StreamingEnginesFailure, ARuntimeErrorSilencesItsHopAndRestartsThatChannelAtOnce)
    {
        StreamingEngines engines;
        std::vector<std::unique_ptr<ChannelEngine>> list;
        for (int i = 0; i < 2; ++i)
            list.push_back (std::make_unique<ChannelEngine> (std::make_unique<FailingNetworks>()));
        static_cast<FailingNetworks&> (list[1]->networks()).failOnRun = 5;   // the request of frame 7 of channel 1
        engines.adopt (std::move (list));

        auto left = noiseSignal (10, 51), right = noiseSignal (10, 52);
        float* channels[] = { left.data(), right.data() };
        EXPECT_NO_THROW (engines.process (channels, 2, (int) left.size(), 1.0f, 1.0f, false));
        EXPECT_EQ (engines.failedFrames(), 1);
        for (int i = 9 * hopSize; i < 10 * hopSize; ++i)
            ASSERT_EQ (right[(size_t) i], 0.0f) << "frame 9 needs frame 7's answer";
        EXPECT_EQ (engines.engine (0).frameCount(), 10);
        EXPECT_EQ (engines.engine (1).frameCount(), 0) << "restarted at once";

        std::vector<float> more (hopSize, 0.1f), more2 (hopSize, 0.1f);
        float* next[] = { more.data(), more2.data() };
        engines.process (next, 2, hopSize, 1.0f, 1.0f, false);
        EXPECT_EQ (engines.engine (0).frameCount(), 11);
        EXPECT_EQ (engines.engine (1).frameCount(), 1);
    }

    TEST (StreamingEnginesFrames, OnlyWholeFramesOfTheFirstTwoChannelsAreProcessed)
    {
        StreamingEngines engines;
        std::vector<std::unique_ptr<ChannelEngine>> list;
        for (int i = 0; i < 2; ++i)
            list.push_back (std::make_unique<ChannelEngine> (std::make_unique<NeutralNetworks>()));
        engines.adopt (std::move (list));

        std::vector<float> a (1000, 0.5f), b (1000, 0.5f), c (1000, 0.5f);
        float* channels[] = { a.data(), nullptr, c.data() };
        engines.process (channels, 3, 1000, 1.0f, 0.85f, false);
        EXPECT_EQ (a[0], 0.0f);
        EXPECT_EQ (a[959], 0.0f);
        EXPECT_EQ (a[960], 0.5f) << "the partial frame stays as it was";
        EXPECT_EQ (c[0], 0.5f) << "a third channel is left alone";
        EXPECT_EQ (engines.engine (0).frameCount(), 2);
        EXPECT_EQ (engines.engine (1).frameCount(), 0);
        EXPECT_FLOAT_EQ (engines.engine (1).voiceProtect, 0.85f);
        (void) b;
    }
}

namespace brevonix::pipeline::testing
{
    // Both channels of an instance run through the networks in one pass; each
    // must come out as it does through an engine of its own, also while the
    // other channel rests in silence and the two run one at a time.
    TEST_F (VocalNetworks, StereoInOnePassMatchesEachChannelAlone)
    {
        auto soloLeft = makeRealEngine(), soloRight = makeRealEngine();
        ASSERT_TRUE (soloLeft && soloRight);
        StreamingEngines engines;
        ASSERT_TRUE (engines.create (t::derivedPath ("enc_stream.onnx"), t::derivedPath ("erb_dec_stream.onnx"), t::derivedPath ("df_dec_stream.onnx")));

        auto [left, right] = stereoSpeech (600);
        // Two seconds of digital silence on the right: it rests, the left runs alone.
        std::fill (right.begin() + 200 * hopSize, right.begin() + 400 * hopSize, 0.0f);

        const auto expectedLeft = runEngine (*soloLeft, left);
        const auto expectedRight = runEngine (*soloRight, right);

        for (size_t offset = 0; offset < left.size(); offset += 4 * hopSize)
        {
            const int n = (int) std::min<size_t> (4 * hopSize, left.size() - offset);
            float* channels[] { left.data() + offset, right.data() + offset };
            engines.process (channels, 2, n, 1.0f, 1.0f, false);
        }
        EXPECT_EQ (engines.failedFrames(), 0);
        float worst = 0.0f;
        for (size_t i = 0; i < left.size(); ++i)
            worst = std::max ({ worst, std::abs (left[i] - expectedLeft[i]), std::abs (right[i] - expectedRight[i]) });
        EXPECT_LE (worst, 1e-5f);
    }
}

namespace brevonix::pipeline::testing
{
    /** The process's inference service with one worker while it lives. */
    struct OneWorker
    {
        OneWorker() : previous (inference::InferenceService::defaultSettings())
        {
            auto settings = previous;
            settings.workers = 1;
            inference::InferenceService::setDefaultSettings (settings);
        }
        ~OneWorker() { inference::InferenceService::setDefaultSettings (previous); }
        const inference::InferenceService::Settings previous;
    };

    std::array<std::string, 3> streamingModelPaths()
    {
        return { t::derivedPath ("enc_stream.onnx"), t::derivedPath ("erb_dec_stream.onnx"), t::derivedPath ("df_dec_stream.onnx") };
    }

    // Two instances' channels handed to the process's inference worker, which
    // runs them in groups across instances, while their audio threads run
    // freely: each channel comes out as it does run in place.
    TEST_F (VocalNetworks, InstancesOffloadedTogetherMatchRunningInPlace)
    {
        t::testEnvironment();   // the runtime, from where the tests find it
        const OneWorker oneWorker;
        auto [left, right] = stereoSpeech (300);

        const auto render = [&] (StreamingEngines& engines, std::vector<float> a, std::vector<float> b, int block) {
            for (size_t offset = 0; offset + (size_t) block <= a.size(); offset += (size_t) block)
            {
                float* channels[] { a.data() + offset, b.data() + offset };
                engines.process (channels, 2, block, 0.75f, 0.85f, false);
            }
            return std::make_pair (a, b);
        };

        StreamingEngines inPlace;
        const auto p = streamingModelPaths();
        ASSERT_TRUE (inPlace.create (p[0], p[1], p[2]));
        inPlace.offloading = false;
        const auto expected = render (inPlace, left, right, 4 * hopSize);

        StreamingEngines first, second;
        ASSERT_TRUE (first.create (p[0], p[1], p[2]));
        ASSERT_TRUE (second.create (p[0], p[1], p[2]));
        ASSERT_NE (first.inferenceService(), nullptr);
        std::pair<std::vector<float>, std::vector<float>> a, b;
        std::thread one ([&] { a = render (first, left, right, hopSize); });
        std::thread two ([&] { b = render (second, left, right, 2 * hopSize); });
        one.join();
        two.join();

        EXPECT_EQ (a, expected);
        EXPECT_EQ (b, expected);
        EXPECT_EQ (first.failedFrames() + second.failedFrames(), 0);
        EXPECT_GT (first.inferenceService()->requestsRun(), 0);
    }
}

namespace brevonix::pipeline::testing
{
    // A worker preempted in the middle of a run (held there on purpose): the
    // audio thread never waits for it. It runs the request itself from the
    // same inputs, or, for a request a reset dropped, reuses its slot; the
    // worker's result, when it comes, is dropped. The output stays that of
    // running in place.
    TEST_F (VocalNetworks, AWorkerHeldInTheMiddleOfARunIsNeverWaitedFor)
    {
        t::testEnvironment();
        const OneWorker oneWorker;
        const auto p = streamingModelPaths();
        auto [left, right] = stereoSpeech (120);

        // The first request is made at hop 2: the reset at hop 3 drops it while the worker holds it.
        struct Case { const char* name; int resetAtHop; std::int64_t takenOver; };
        for (const auto& c : { Case { "held through its run", -1, 2 }, Case { "held through a reset", 3, 0 } })
        {
            SCOPED_TRACE (c.name);
            const auto render = [&] (StreamingEngines& engines, int fromHop, int toHop, std::vector<float>& a, std::vector<float>& b) {
                for (int hop = fromHop; hop < toHop; ++hop)
                {
                    float* channels[] { a.data() + hop * hopSize, b.data() + hop * hopSize };
                    engines.process (channels, 2, hopSize, 0.75f, 0.85f, hop == c.resetAtHop);
                    if (engines.offloading)   // time for the worker to take the requests
                        std::this_thread::sleep_for (std::chrono::milliseconds (3));
                }
            };
            const int hops = (int) (left.size() / hopSize);

            StreamingEngines inPlace;
            ASSERT_TRUE (inPlace.create (p[0], p[1], p[2]));
            inPlace.offloading = false;
            auto expectedLeft = left, expectedRight = right;
            render (inPlace, 0, hops, expectedLeft, expectedRight);

            StreamingEngines engines;
            ASSERT_TRUE (engines.create (p[0], p[1], p[2]));
            auto* service = engines.inferenceService();
            ASSERT_NE (service, nullptr);
            const auto droppedBefore = service->resultsDropped();
            auto outLeft = left, outRight = right;
            service->holdMidPass (true);
            render (engines, 0, 40, outLeft, outRight);
            const auto lateWhileHeld = engines.resultsLate();
            const auto takenOver = engines.requestsTakenOver();
            service->holdMidPass (false);
            for (int i = 0; i < 2000 && service->resultsDropped() - droppedBefore < 2; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            EXPECT_EQ (service->resultsDropped() - droppedBefore, 2) << "the held runs' results are dropped";
            const auto requestsBefore = service->requestsRun();
            render (engines, 40, hops, outLeft, outRight);

            EXPECT_EQ (lateWhileHeld, 0) << "an audio thread waited for the held worker";
            EXPECT_EQ (takenOver, c.takenOver);
            // Every dropped result is one the audio thread ran itself, or one a reset had dropped.
            EXPECT_EQ (service->resultsDropped() - droppedBefore, engines.requestsTakenOver() + (c.resetAtHop >= 0 ? 2 : 0));
            EXPECT_GT (service->requestsRun() - requestsBefore, 20) << "the worker runs the requests again once let go";
            EXPECT_EQ (engines.failedFrames(), 0);
            EXPECT_EQ (outLeft, expectedLeft);
            EXPECT_EQ (outRight, expectedRight);
        }
    }
}

namespace brevonix::pipeline::testing
{
    // A worker that runs nothing (held before its passes): the first
    // instance of a host thread whose result is due runs, in one pass, the
    // due requests of every instance that thread plays, rather than each
    // instance its own at twice the cost per channel; an instance played by
    // another thread is left to that thread. Every output stays that of
    // running in place.
    TEST_F (VocalNetworks, AHostThreadTakesBackItsInstancesRequestsInOnePass)
    {
        t::testEnvironment();
        const OneWorker oneWorker;
        const auto p = streamingModelPaths();
        auto [left, right] = stereoSpeech (40);
        const int hops = (int) (left.size() / hopSize);
        const auto playHop = [] (StreamingEngines& engines, int hop, std::vector<float>& a, std::vector<float>& b) {
            float* channels[] { a.data() + hop * hopSize, b.data() + hop * hopSize };
            engines.process (channels, 2, hopSize, 0.75f, 0.85f, false);
        };

        StreamingEngines inPlace;
        ASSERT_TRUE (inPlace.create (p[0], p[1], p[2]));
        inPlace.offloading = false;
        auto expectedLeft = left, expectedRight = right;
        for (int hop = 0; hop < hops; ++hop)
            playHop (inPlace, hop, expectedLeft, expectedRight);

        constexpr int onThisThread = 3;
        std::array<StreamingEngines, onThisThread + 1> instances;   // the last one played by another thread meanwhile
        for (auto& engines : instances)
            ASSERT_TRUE (engines.create (p[0], p[1], p[2]));
        auto* service = instances[0].inferenceService();
        ASSERT_NE (service, nullptr);
        std::vector<std::vector<float>> outLeft (instances.size(), left), outRight (instances.size(), right);
        service->pause (true);
        std::thread other ([&] {
            for (int hop = 0; hop < hops; ++hop)
                playHop (instances.back(), hop, outLeft.back(), outRight.back());
        });
        for (int hop = 0; hop < hops; ++hop)
            for (int i = 0; i < onThisThread; ++i)
                playHop (instances[(size_t) i], hop, outLeft[(size_t) i], outRight[(size_t) i]);
        other.join();
        service->pause (false);

        EXPECT_EQ (service->largestBatchTakenBack(), 2 * onThisThread);
        for (size_t i = 0; i < instances.size(); ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (instances[i].resultsLate(), 0);
            EXPECT_EQ (instances[i].failedFrames(), 0);
            EXPECT_EQ (outLeft[i], expectedLeft);
            EXPECT_EQ (outRight[i], expectedRight);
        }
    }
}

#if defined (__SSE__) || defined (_M_X64)
 #include <immintrin.h>

namespace brevonix::pipeline::testing
{
    // The plug-in's audio callback flushes denormals; the worker's thread
    // starts with the default mode. A result must not depend on which of the
    // two ran it, so offloaded and in-place runs from such a callback agree.
    TEST_F (VocalNetworks, OffloadedFromAFlushingCallbackMatchesRunningInPlace)
    {
        t::testEnvironment();
        const OneWorker oneWorker;
        const auto p = streamingModelPaths();

        struct Case { const char* name; float level; };
        for (const auto& c : { Case { "speech", 1.0f }, Case { "faint speech", 1.0e-4f } })
        {
            SCOPED_TRACE (c.name);
            auto input = wholeFrames (*noisy);
            input.resize (std::min<size_t> (input.size(), 300 * hopSize));
            for (auto& x : input)
                x *= c.level;

            const auto render = [&] (bool offload) {
                std::vector<float> out = input;
                std::thread callback ([&] {
                    const auto saved = _mm_getcsr();
                    _mm_setcsr (saved | 0x8040);   // FTZ | DAZ, as the callback does
                    StreamingEngines engines;
                    if (! engines.create (p[0], p[1], p[2]))
                        return out.clear();
                    engines.offloading = offload;
                    for (size_t offset = 0; offset + hopSize <= out.size(); offset += hopSize)
                    {
                        float* channels[] { out.data() + offset };
                        engines.process (channels, 1, hopSize, 0.75f, 0.85f, false);
                        if (offload)   // leave the worker every request
                            std::this_thread::sleep_for (std::chrono::milliseconds (5));
                    }
                    if (offload && engines.requestsTakenBack() > 0)
                        out.clear();
                    _mm_setcsr (saved);
                });
                callback.join();
                return out;
            };
            const auto inPlace = render (false);
            const auto offloaded = render (true);
            ASSERT_FALSE (inPlace.empty());
            ASSERT_FALSE (offloaded.empty()) << "the worker did not run every request";
            EXPECT_EQ (offloaded, inPlace);
        }
    }
}
#endif
