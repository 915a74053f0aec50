// Vocal's networks run on the process's inference worker while the audio
// thread goes on; whatever the worker's timing, the output must be the one
// of running them in place.
#include "TestNetworks.h"
#include "inference/InferenceService.h"
#include "pipeline/StreamingEngines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

namespace brevonix::pipeline::testing
{
    using inference::InferenceService;

    namespace
    {
        /** Scrambling outputs, and runs that take a while. */
        class SlowScrambling : public ScramblingNetworks
        {
        public:
            SlowScrambling (uint32_t seed, int delayMicroseconds) : ScramblingNetworks (seed), delay (delayMicroseconds) {}

            bool runNetworks (const float* erb, const float* cplx, float* gainsOut, float* coefsOut) override
            {
                // Sleeps before running, so the worker's results arrive late by the set number of
                // microseconds.
                if (delay > 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (delay));
                return ScramblingNetworks::runNetworks (erb, cplx, gainsOut, coefsOut);
            }

            int delay;
        };

        /** Scoped default settings for the services started in a test. */
        struct ServiceSettings
        {
            // Sets the default settings for the scope and restores the previous ones on
            // destruction, so services started in the scope use these settings and later tests do
            // not.
            explicit ServiceSettings (InferenceService::Settings s) : previous (InferenceService::defaultSettings())
            {
                InferenceService::setDefaultSettings (s);
            }
            ~ServiceSettings() { InferenceService::setDefaultSettings (previous); }
            InferenceService::Settings previous;
        };

        /** Two channels of noise with stretches of silence (the channels rest
            and restart), resets asked for on some blocks. */
        struct Session
        {
            std::vector<float> left, right;
            std::vector<int> blockSizes;
            std::vector<bool> resetAt;

            explicit Session (int hops, uint32_t seed = 5)
            {
                left = noiseSignal (hops, seed, 0.3f);
                right = noiseSignal (hops, seed + 1, 0.2f);
                // The left channel is silent for hops 40 to 59, the right for hops 70 to 74. Both
                // are long enough for the gate to rest and restart.
                std::fill (left.begin() + 40 * hopSize, left.begin() + 60 * hopSize, 0.0f);
                std::fill (right.begin() + 70 * hopSize, right.begin() + 75 * hopSize, 0.0f);
                std::mt19937 rng (seed);
                std::uniform_int_distribution<int> size (1, 4 * hopSize);
                for (size_t done = 0; done < left.size();)
                {
                    // Whole hops only: the engines take 480-sample frames.
                    const int n = std::min ((int) (left.size() - done), size (rng) / hopSize * hopSize + hopSize);
                    blockSizes.push_back (n);
                    // Roughly one block in 23 asks for a reset.
                    resetAt.push_back (rng() % 23 == 0);
                    done += (size_t) n;
                }
            }
        };

        struct Render
        {
            std::vector<float> left, right;
            std::int64_t takenBack = 0, late = 0;
            int failed = 0;
        };

        Render render (const Session& session, bool offload, int runDelay = 0, bool stall = false, int pauseEveryBlocks = 0,
                       bool switching = false)
        {
            StreamingEngines engines;
            std::vector<std::unique_ptr<ChannelEngine>> list;
            // Seeds 3 and 4 give the two channels different network outputs, and the same seeds
            // are used for every render, so outputs can be compared sample for sample.
            list.push_back (std::make_unique<ChannelEngine> (std::make_unique<SlowScrambling> (3, runDelay)));
            list.push_back (std::make_unique<ChannelEngine> (std::make_unique<SlowScrambling> (4, runDelay)));
            engines.adopt (std::move (list));
            engines.offloading = offload;
            // A paused worker never answers, so every request must be taken back and run on the
            // audio thread.
            if (stall && engines.inferenceService() != nullptr)
                engines.inferenceService()->pause (true);

            Render r { session.left, session.right };
            size_t offset = 0;
            for (size_t b = 0; b < session.blockSizes.size(); ++b)
            {
                // A host going in and out of offline rendering (an export).
                if (switching)
                    engines.offloading = offload && b % 5 < 3;
                float* channels[] { r.left.data() + offset, r.right.data() + offset };
                engines.process (channels, 2, session.blockSizes[b], 0.8f, 0.85f, session.resetAt[b]);
                offset += (size_t) session.blockSizes[b];
                // The 3 ms pause after every pauseEveryBlocks-th block lets the worker catch up,
                // which varies how many results are ready when the audio thread asks.
                if (pauseEveryBlocks > 0 && b % (size_t) pauseEveryBlocks == 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (3));
            }
            r.takenBack = engines.requestsTakenBack();
            r.late = engines.resultsLate();
            r.failed = engines.failedFrames();
            return r;
        }
    }

    struct Timing
    {
        const char* name;
        InferenceService::Settings settings;
        int runDelayMicroseconds;
        bool stalled;
        int pauseEveryBlocks;
        bool switching = false;
    };

    class OffloadTiming : public ::testing::TestWithParam<Timing> {};

    TEST_P (OffloadTiming, OutputIsThatOfRunningInPlace)
    {
        const auto& timing = GetParam();
        const Session session (160);
        // The in-place reference is rendered before the scoped settings take effect.
        const auto reference = render (session, false);

        const ServiceSettings scoped (timing.settings);
        const auto offloaded = render (session, true, timing.runDelayMicroseconds, timing.stalled, timing.pauseEveryBlocks, timing.switching);
        // Whatever the worker timing, the offloaded output must equal the reference bit for bit,
        // with no failed frames.
        EXPECT_EQ (offloaded.left, reference.left);
        EXPECT_EQ (offloaded.right, reference.right);
        EXPECT_EQ (offloaded.failed, 0);
        if (timing.stalled)
        {
            EXPECT_GT (offloaded.takenBack, 100) << "a stalled worker's requests run on the audio thread";
        }
        if (timing.settings.workers == 0)
        {
            EXPECT_EQ (offloaded.takenBack, 0) << "without a worker nothing is handed off";
        }
    }

    INSTANTIATE_TEST_SUITE_P (Workers, OffloadTiming, ::testing::Values (
        Timing { "prompt", { 1, 0, false }, 0, false, 0 },
        Timing { "gathering", { 1, 1000, false }, 0, false, 4 },
        Timing { "slow", { 1, 0, false }, 4000, false, 2 },
        Timing { "stalled", { 1, 0, false }, 0, true, 0 },
        Timing { "two_workers", { 2, 200, false }, 0, false, 3 },
        Timing { "switching_to_offline_and_back", { 1, 0, false }, 3000, false, 0, true },
        Timing { "none", { 0, 0, false }, 0, false, 0 }),
        [] (const ::testing::TestParamInfo<Timing>& info) { return std::string (info.param.name); });

    // A channel whose networks fail starts afresh at once, not a block later:
    // the block's later hops come out as a fresh engine's would.
    TEST (OffloadFailure, AFailedRequestSilencesItsHopAndTheEngineRestartsAtOnce)
    {
        class FailingOnce : public ScramblingNetworks
        {
        public:
            bool runNetworks (const float* e, const float* c, float* g, float* k) override
            {
                // Throws on the sixth call instead of returning, so the engines must turn an
                // exception into a failed frame.
                if (++calls == 6)
                    throw std::runtime_error ("runtime failure");
                return ScramblingNetworks::runNetworks (e, c, g, k);
            }
            int calls = 0;
        };

        for (bool offload : { false, true })
        {
            StreamingEngines engines;
            std::vector<std::unique_ptr<ChannelEngine>> list;
            list.push_back (std::make_unique<ChannelEngine> (std::make_unique<FailingOnce>()));
            engines.adopt (std::move (list));
            engines.offloading = offload;

            // Run 6 is the request of frame 7; frame 9 needs it.
            const auto input = noiseSignal (30, 61);
            auto out = input;
            float* channels[] { out.data() };
            // The whole signal goes in one block, so the restart has to happen inside the block
            // for hops 10 onward to match a fresh engine.
            engines.process (channels, 1, (int) out.size(), 1.0f, 1.0f, false);
            EXPECT_EQ (engines.failedFrames(), 1);
            EXPECT_TRUE (std::all_of (out.begin() + 9 * hopSize, out.begin() + 10 * hopSize, [] (float v) { return v == 0.0f; }));

            auto fresh = makeEngine<ScramblingNetworks>();
            // The fresh engine starts at hop 10, right after the silenced hop 9.
            const std::vector<float> rest (input.begin() + 10 * hopSize, input.end());
            const auto expected = runEngine (*fresh, rest);
            EXPECT_TRUE (std::equal (expected.begin(), expected.end(), out.begin() + 10 * hopSize))
                << (offload ? "offloaded" : "in place") << ": the hops after the failure are a fresh engine's";
        }
    }

    // Instances come and go while others run: the service starts with the
    // first and stops with the last, and nothing is left behind.
    TEST (OffloadLifetime, InstancesCreatedAndDeletedWhileOthersRun)
    {
        const ServiceSettings scoped ({ 1, 100, false });
        const auto startedBefore = InferenceService::servicesStarted();
        std::atomic<int> cycles { 0 };
        const auto worker = [&cycles] (uint32_t seed) {
            std::mt19937 rng (seed);
            // The three threads share one counter, so the three of them together run about 1000
            // cycles.
            while (cycles.fetch_add (1) < 1000)
            {
                StreamingEngines engines;
                std::vector<std::unique_ptr<ChannelEngine>> list;
                list.push_back (makeEngine<ScramblingNetworks> (seed));
                list.push_back (makeEngine<ScramblingNetworks> (seed + 1));
                engines.adopt (std::move (list));
                auto left = noiseSignal (6 + (int) (rng() % 6), seed), right = left;
                float* channels[] { left.data(), right.data() };
                // About one call in five asks for a reset.
                engines.process (channels, 2, (int) left.size(), 1.0f, 1.0f, rng() % 5 == 0);
                EXPECT_EQ (engines.failedFrames(), 0);
            }
        };
        std::thread a (worker, 11), b (worker, 12), c (worker, 13);
        a.join();
        b.join();
        c.join();
        // Creating and deleting the instances must have started at least one service.
        EXPECT_GT (InferenceService::servicesStarted(), startedBefore);

        // Nobody holds the service now: the next holder starts a new one.
        const auto startedAfter = InferenceService::servicesStarted();
        {
            auto service = InferenceService::acquire();
            // One worker, as set by the scoped settings.
            EXPECT_EQ (service->workerCount(), 1);
        }
        // The service is released at the end of the block, so the acquire above started exactly
        // one new service.
        EXPECT_EQ (InferenceService::servicesStarted(), startedAfter + 1);
    }
}
