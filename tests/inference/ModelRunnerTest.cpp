/*
 * Checks the streaming ModelRunner against the full-sequence networks and against itself: stepping
 * frame by frame must reproduce the official outputs, a reset must reproduce a fresh run, and
 * sessions shared between runners, threads and groups of streams must leave every stream's numbers
 * as they are alone. Every test draws frames from one feature sequence computed once per process
 * (32 ERB values and 192 spectrum values per frame) and collects per-frame gains (32),
 * coefficients (960) and the local SNR. One runner opens sessions with createSessions, from files
 * or from bytes, and others join through sharedSessions and attachSessions; a runner without
 * sessions throws Ort::Exception when run. Models that break the tensor contract, non-finite
 * inputs and groups too large for a runner are refused, and the tests check that no state or
 * output was touched.
 */
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "TestSetup.h"
#include "WavFile.h"

#include "inference/ModelRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

namespace brevonix::test
{
    using inference::ModelBytes;
    using inference::ModelRunner;

    namespace
    {
        // The length of the feature sequence; every frame index must stay below it. The deepest
        // read is frame 119 + 97 = 216 in TwoStreams.
        constexpr int frames = 300;

        // Per-frame outputs of run, one entry per frame in the order they ran.
        struct Trace
        {
            std::vector<std::vector<float>> gains, coefs;
            std::vector<float> lsnr;
        };

        // Computed on the first call and kept for the whole process, so every test reads the same
        // frames; frame n's ERB features start at n * 32 and its spectrum features at n * 192.
        const FeatureSequence& features()
        {
            static const FeatureSequence sequence = computeFeatures (readWavFirstChannel (audioPath ("noisy_snr0.wav")), 0, frames);
            return sequence;
        }

        // The runner keeps state from frame to frame, so the trace depends on everything the
        // runner ran before; tests compare only runs that start from a fresh or reset state. The
        // return value of runNetworks is not checked here.
        Trace run (ModelRunner& runner, int first, int count)
        {
            Trace trace;
            for (int n = first; n < first + count; ++n)
            {
                std::vector<float> gains (32), coefs (960);
                runner.runNetworks (&features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data());
                trace.gains.push_back (gains);
                trace.coefs.push_back (coefs);
                trace.lsnr.push_back (runner.localSnr());
            }
            return trace;
        }

        // Each path goes through toRuntimePath before it reaches createSessions.
        bool openFromFiles (ModelRunner& runner, const std::string& enc, const std::string& erb, const std::string& df)
        {
            return runner.createSessions (testEnvironment(), inference::toRuntimePath (enc).c_str(),
                                          inference::toRuntimePath (erb).c_str(), inference::toRuntimePath (df).c_str());
        }

        // The whole file in binary; a file that cannot be opened gives an empty vector.
        std::vector<char> fileBytes (const std::string& path)
        {
            std::ifstream stream (path, std::ios::binary);
            return { std::istreambuf_iterator<char> (stream), std::istreambuf_iterator<char>() };
        }

        // Every test on this fixture starts with a runner that has opened the three derived
        // streaming models; a failed open ends the test in SetUp.
        class OpenedRunner : public ::testing::Test
        {
        protected:
            void SetUp() override
            {
                ASSERT_TRUE (openFromFiles (runner, derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("df_dec_stream.onnx")));
            }

            ModelRunner runner;
        };
    }

    // The production step agrees with the official full-sequence networks:
    // gains, coefficients and the local SNR of every frame.
    TEST_F (OpenedRunner, StepMatchesOfficialNetworks)
    {
        const auto& env = testEnvironment();
        auto enc = openSession (env, officialPath ("enc.onnx"));
        auto erbDec = openSession (env, officialPath ("erb_dec.onnx"));
        auto dfDec = openSession (env, officialPath ("df_dec.onnx"));
        // The official networks take the whole sequence at once: ERB as [1, 1, frames, 32] and
        // spectrum as [1, 2, frames, 96], channel-major.
        TensorMap in { { "feat_erb", { { 1, 1, frames, 32 }, features().erb } }, { "feat_spec", { { 1, 2, frames, 96 }, {} } } };
        auto& spec = in["feat_spec"].data;
        spec.resize (std::size_t (2 * frames * 96));
        // Reorders from frame-major (per frame, 96 values of channel 0 then 96 of channel 1) to
        // channel-major. For frame 3, channel 1 the source starts at 3 * 192 + 96 = 672 and the
        // target at 1 * 300 * 96 + 3 * 96 = 29088.
        for (int n = 0; n < frames; ++n)
            for (int c = 0; c < 2; ++c)
                std::copy_n (features().spec.begin() + (n * 192 + c * 96), 96, spec.begin() + (c * frames * 96 + n * 96));
        // The encoder's outputs go as they are into both decoders; the map is kept so its lsnr can
        // be checked per frame.
        auto official = runSession (enc, in);
        const auto m = runSession (erbDec, official).at ("m");
        const auto coefs = runSession (dfDec, official).at ("coefs");

        const auto trace = run (runner, 0, frames);
        // The largest absolute difference over all frames for each output, each held to 1e-4.
        float worstGain = 0, worstCoef = 0, worstLsnr = 0;
        for (int n = 0; n < frames; ++n)
        {
            worstGain = std::max (worstGain, maxAbsDifference (trace.gains[std::size_t (n)], frameOf (m, 2, n)));
            worstCoef = std::max (worstCoef, maxAbsDifference (trace.coefs[std::size_t (n)], frameOf (coefs, 1, n)));
            worstLsnr = std::max (worstLsnr, maxAbsDifference ({ trace.lsnr[std::size_t (n)] }, frameOf (official.at ("lsnr"), 1, n)));
        }
        std::cout << "[ figure ] runNetworks vs official over " << frames << " frames: gains " << worstGain
                  << ", coefs " << worstCoef << ", lsnr " << worstLsnr << "\n";
        EXPECT_LE (worstGain, 1e-4f);
        EXPECT_LE (worstCoef, 1e-4f);
        EXPECT_LE (worstLsnr, 1e-4f);
    }

    TEST_F (OpenedRunner, ResetGivesTheSameOutputAsAFreshRunner)
    {
        // Frames 40 to 59 from the fixture's fresh runner; after 37 frames of other history and a
        // reset, the same frames must come out bit for bit.
        const auto fresh = run (runner, 40, 20);
        run (runner, 0, 37);
        runner.resetState();
        const auto again = run (runner, 40, 20);
        EXPECT_EQ (fresh.gains, again.gains);
        EXPECT_EQ (fresh.coefs, again.coefs);
    }

    // Runners on one set of sessions, run at the same time on two threads,
    // carry their own windows and states: each gives exactly what a runner
    // alone gives for its stream.
    TEST_F (OpenedRunner, RunnersSharingSessionsOnTwoThreadsMatchARunnerAlone)
    {
        // The two references: frames 0 to 59 and frames 100 to 159, each from a fresh or reset
        // state.
        const auto alone = run (runner, 0, 60);
        runner.resetState();
        const auto aloneLater = run (runner, 100, 60);

        // These runners open nothing; both attach the fixture's sessions and must then hold the
        // same set.
        ModelRunner first, second;
        ASSERT_TRUE (first.attachSessions (runner.sharedSessions()));
        ASSERT_TRUE (second.attachSessions (runner.sharedSessions()));
        EXPECT_EQ (first.sharedSessions(), second.sharedSessions());
        Trace a, b;
        std::thread one ([&] { a = run (first, 0, 60); });
        std::thread two ([&] { b = run (second, 100, 60); });
        one.join();
        two.join();

        // Bit-exact: sharing sessions across threads must not let one runner's state reach the
        // other's.
        EXPECT_EQ (a.gains, alone.gains);
        EXPECT_EQ (a.coefs, alone.coefs);
        EXPECT_EQ (b.gains, aloneLater.gains);
        EXPECT_EQ (b.coefs, aloneLater.coefs);
    }

    TEST_F (OpenedRunner, SharedSessionsOutliveTheRunnerThatOpenedThem)
    {
        const auto reference = run (runner, 0, 20);
        ModelRunner heir;
        {
            // The opener is destroyed at the end of this block; the heir must still run on the
            // sessions it attached, matching the fixture's runner.
            ModelRunner opener;
            ASSERT_TRUE (openFromFiles (opener, derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("df_dec_stream.onnx")));
            ASSERT_TRUE (heir.attachSessions (opener.sharedSessions()));
        }
        const auto inherited = run (heir, 0, 20);
        EXPECT_EQ (inherited.gains, reference.gains);
        EXPECT_EQ (inherited.coefs, reference.coefs);
    }

    TEST_F (OpenedRunner, AttachingNoSessionsLeavesNone)
    {
        // Attaching null is refused and drops the sessions the fixture opened, after which running
        // throws rather than producing output.
        EXPECT_FALSE (runner.attachSessions (nullptr));
        EXPECT_FALSE (runner.hasSessions());
        std::vector<float> gains (32), coefs (960);
        EXPECT_THROW (runner.runNetworks (&features().erb[0], &features().spec[0], gains.data(), coefs.data()), Ort::Exception);
    }

    // A NaN reaching the networks must not be carried on in their hidden
    // states: the run is refused, nothing is written, the states stay put.
    TEST_F (OpenedRunner, ANonFiniteRunIsRefusedAndLeavesTheHiddenStatesAlone)
    {
        // Ten frames first, so the hidden states refused below are not fresh ones.
        run (runner, 0, 10);

        // Frame 10's ERB features with one NaN at index 5.
        std::vector<float> erb (&features().erb[10 * 32], &features().erb[11 * 32]);
        erb[5] = std::numeric_limits<float>::quiet_NaN();
        // Filled with -7 so that any write by the refused run shows.
        std::vector<float> gains (32, -7.0f), coefs (960, -7.0f);
        EXPECT_FALSE (runner.runNetworks (erb.data(), &features().spec[10 * 192], gains.data(), coefs.data()));
        EXPECT_EQ (gains, std::vector<float> (32, -7.0f)) << "outputs are not written";
        EXPECT_EQ (coefs, std::vector<float> (960, -7.0f));

        // The bad frame slides out of the input windows within five frames;
        // a hidden state that had taken it would stay NaN for good.
        const auto later = run (runner, 11, 10);
        // Only the last frame, frame 20, is checked for finiteness.
        const auto finite = [] (const std::vector<float>& v) { return std::all_of (v.begin(), v.end(), [] (float x) { return std::isfinite (x); }); };
        EXPECT_TRUE (finite (later.gains.back()));
        EXPECT_TRUE (finite (later.coefs.back()));
    }

    TEST_F (OpenedRunner, SessionsFromMemoryEqualSessionsFromFiles)
    {
        // The same model files as bytes; sessions built from them must give bit-equal outputs for
        // frames 0 to 19.
        const auto enc = fileBytes (derivedPath ("enc_stream.onnx"));
        const auto erb = fileBytes (derivedPath ("erb_dec_stream.onnx"));
        const auto df = fileBytes (derivedPath ("df_dec_stream.onnx"));
        ModelRunner fromMemory;
        ASSERT_TRUE (fromMemory.createSessions (testEnvironment(), ModelBytes { enc.data(), enc.size() },
                                                ModelBytes { erb.data(), erb.size() }, ModelBytes { df.data(), df.size() }));
        const auto a = run (runner, 0, 20);
        const auto b = run (fromMemory, 0, 20);
        EXPECT_EQ (a.gains, b.gains);
        EXPECT_EQ (a.coefs, b.coefs);
    }

    // Models that cannot be opened, or do not follow the tensor contract, are
    // refused without an exception.
    struct RejectedModels
    {
        const char* what;
        const char* enc;
        const char* erb;
        const char* df;
    };

    class ModelRunnerRejects : public ::testing::TestWithParam<RejectedModels> {};

    TEST_P (ModelRunnerRejects, CreateSessionsReturnsFalse)
    {
        const auto& p = GetParam();
        ModelRunner runner;
        EXPECT_FALSE (openFromFiles (runner, derivedPath (p.enc), derivedPath (p.erb), derivedPath (p.df)));
    }

    // A missing file, the two decoders swapped, a decoder with an extra output, and a file that is
    // no model at all; all paths are relative to derivedPath.
    INSTANTIATE_TEST_SUITE_P (ModelFiles, ModelRunnerRejects, ::testing::Values (
        RejectedModels { "MissingDfDecoder", "enc_stream.onnx", "erb_dec_stream.onnx", "no_such_file.onnx" },
        RejectedModels { "DecodersSwapped", "enc_stream.onnx", "df_dec_stream.onnx", "erb_dec_stream.onnx" },
        RejectedModels { "ExtraProbeOutput", "enc_stream.onnx", "probe/erb_dec_stream_probe.onnx", "df_dec_stream.onnx" },
        RejectedModels { "NotAModel", "enc_stream.onnx", "erb_dec_stream.onnx", "../CTestTestfile.cmake" }),
        [] (const auto& info) { return std::string (info.param.what); });

    TEST_F (OpenedRunner, AFailedReopenLeavesNoSessions)
    {
        // A failed reopen must leave no sessions rather than the ones opened before.
        ASSERT_TRUE (runner.hasSessions());
        EXPECT_FALSE (openFromFiles (runner, derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("no_such_file.onnx")));
        EXPECT_FALSE (runner.hasSessions());
    }

    TEST (ModelRunnerMemory, EmptyBytesAreRejected)
    {
        ModelRunner runner;
        EXPECT_FALSE (runner.createSessions (testEnvironment(), ModelBytes {}, ModelBytes {}, ModelBytes {}));
        EXPECT_FALSE (runner.hasSessions());
    }
}

namespace brevonix::test
{
    namespace
    {
        using inference::StreamFrame;

        // Two streams run together must give each stream the numbers it gets
        // alone; only the summation order inside the runtime may differ.
        constexpr float streamTolerance = 1e-5f;

        // How the two streams of one case are fed frames.
        struct StreamCase
        {
            const char* name;
            int offsetOfSecond;   // frames into the recording the second stream starts
            int soloEvery;        // every so many frames one stream runs alone (0: never)
        };

        // solo[0] opens the sessions; solo[1] and the two-stream runner pair attach them, so every
        // comparison runs on the same networks.
        class TwoStreams : public ::testing::TestWithParam<StreamCase>
        {
        protected:
            void SetUp() override
            {
                ASSERT_TRUE (openFromFiles (solo[0], derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("df_dec_stream.onnx")));
                ASSERT_TRUE (solo[1].attachSessions (solo[0].sharedSessions()));
                ASSERT_TRUE (pair.attachSessions (solo[0].sharedSessions()));
            }

            // Frame n's inputs with the given vectors as outputs; the vectors must outlive the
            // frame.
            static StreamFrame frameOf (int n, std::vector<float>& gains, std::vector<float>& coefs)
            {
                return { &features().erb[std::size_t (n * 32)], &features().spec[std::size_t (n * 192)], gains.data(), coefs.data() };
            }

            // b must be at least as long as a.
            static float largestDifference (const std::vector<float>& a, const std::vector<float>& b)
            {
                float worst = 0.0f;
                for (std::size_t i = 0; i < a.size(); ++i)
                    worst = std::max (worst, std::abs (a[i] - b[i]));
                return worst;
            }

            ModelRunner solo[2];
            ModelRunner pair { 2 };
        };
    }

    TEST_P (TwoStreams, EachStreamGetsWhatItGetsAlone)
    {
        const auto& c = GetParam();
        ASSERT_EQ (pair.streams(), 2);
        const int count = 120;
        float worst = 0.0f;
        for (int step = 0; step < count; ++step)
        {
            // Stream 0 reads frame step and stream 1 frame step + offsetOfSecond, each keeping its
            // own state across steps.
            const int n[2] { step, step + c.offsetOfSecond };
            std::vector<float> soloGains[2], soloCoefs[2], pairGains[2], pairCoefs[2];
            for (int s = 0; s < 2; ++s)
            {
                soloGains[s].assign (32, 0.0f); soloCoefs[s].assign (960, 0.0f);
                pairGains[s].assign (32, 0.0f); pairCoefs[s].assign (960, 0.0f);
                ASSERT_TRUE (solo[s].runNetworks (frameOf (n[s], soloGains[s], soloCoefs[s]).erbFeatures, frameOf (n[s], soloGains[s], soloCoefs[s]).complexFeatures,
                                                  soloGains[s].data(), soloCoefs[s].data()));
            }

            // With soloEvery 3, steps 0, 3, 6 and so on run each stream alone through runStream;
            // every other step runs both in one pass, so a stream's state must carry across both
            // kinds of run.
            if (c.soloEvery > 0 && step % c.soloEvery == 0)
            {
                // Now and then a stream runs alone (its partner resting or starting).
                for (int s = 0; s < 2; ++s)
                    ASSERT_TRUE (pair.runStream (s, frameOf (n[s], pairGains[s], pairCoefs[s])));
            }
            else
            {
                std::array<bool, 2> succeeded {};
                pair.runBothStreams ({ frameOf (n[0], pairGains[0], pairCoefs[0]), frameOf (n[1], pairGains[1], pairCoefs[1]) }, succeeded);
                ASSERT_TRUE (succeeded[0] && succeeded[1]);
            }

            for (int s = 0; s < 2; ++s)
            {
                // A running maximum checked at every step, so the first step past the tolerance is
                // the one reported.
                worst = std::max ({ worst, largestDifference (soloGains[s], pairGains[s]), largestDifference (soloCoefs[s], pairCoefs[s]) });
                // The local SNR of each stream is held to 1e-3 against its solo runner.
                ASSERT_NEAR (pair.localSnr (s), solo[s].localSnr(), 1e-3f) << "step " << step << " stream " << s;
            }
            ASSERT_LE (worst, streamTolerance) << "step " << step;
        }
        std::cout << "[ figure ] " << c.name << ": largest gain/coefficient difference " << worst << "\n";
    }

    // Two single-stream runners grouped into one pass by pair must also match the solo runners;
    // solo runners run their stream 0 with runStream here, and its result is not checked.
    TEST_P (TwoStreams, TwoSingleRunnersThroughAPairGetWhatTheyGetAlone)
    {
        const auto& c = GetParam();
        ModelRunner together[2];
        ASSERT_TRUE (together[0].attachSessions (solo[0].sharedSessions()));
        ASSERT_TRUE (together[1].attachSessions (solo[0].sharedSessions()));
        float worst = 0.0f;
        for (int step = 0; step < 60; ++step)
        {
            const int n[2] { step, step + c.offsetOfSecond };
            std::vector<float> g[4], k[4];
            for (auto& v : g) v.assign (32, 0.0f);
            for (auto& v : k) v.assign (960, 0.0f);
            for (int s = 0; s < 2; ++s)
                solo[s].runStream (0, frameOf (n[s], g[s], k[s]));
            if (c.soloEvery > 0 && step % c.soloEvery == 0)
            {
                for (int s = 0; s < 2; ++s)
                    together[s].runStream (0, frameOf (n[s], g[2 + s], k[2 + s]));
            }
            else
            {
                std::array<bool, 2> succeeded {};
                // One pass over both runners' states, each writing into its own output vectors g[2
                // + s] and k[2 + s].
                pair.runTwoRunners (together[0], together[1], { frameOf (n[0], g[2], k[2]), frameOf (n[1], g[3], k[3]) }, succeeded);
                ASSERT_TRUE (succeeded[0] && succeeded[1]);
            }
            for (int s = 0; s < 2; ++s)
                worst = std::max ({ worst, largestDifference (g[s], g[2 + s]), largestDifference (k[s], k[2 + s]) });
        }
        EXPECT_LE (worst, streamTolerance);
    }

    // Both streams on the same frames, streams 97 frames apart, and streams 41 frames apart with a
    // solo step every third step.
    INSTANTIATE_TEST_SUITE_P (Cases, TwoStreams, ::testing::Values (
        StreamCase { "same_frames", 0, 0 },
        StreamCase { "different_frames", 97, 0 },
        StreamCase { "alternating_with_solo_runs", 41, 3 }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST (TwoStreamRunner, ANonFiniteStreamLeavesItsPartnerRunning)
    {
        ModelRunner solo, pair { 2 };
        ASSERT_TRUE (openFromFiles (solo, derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("df_dec_stream.onnx")));
        ASSERT_TRUE (pair.attachSessions (solo.sharedSessions()));
        // Infinite ERB features for stream 0; its partner gets frame 0 as it is.
        std::vector<float> poisoned (32, std::numeric_limits<float>::infinity());
        std::vector<float> g[3], k[3];
        for (auto& v : g) v.assign (32, 0.0f);
        for (auto& v : k) v.assign (960, 0.0f);

        std::array<bool, 2> succeeded {};
        pair.runBothStreams ({ StreamFrame { poisoned.data(), &features().spec[0], g[0].data(), k[0].data() },
                               StreamFrame { &features().erb[0], &features().spec[0], g[1].data(), k[1].data() } }, succeeded);
        EXPECT_FALSE (succeeded[0]);
        EXPECT_TRUE (succeeded[1]);
        // The partner's gains must equal, exactly, what a fresh runner gives for frame 0.
        ASSERT_TRUE (solo.runNetworks (&features().erb[0], &features().spec[0], g[2].data(), k[2].data()));
        EXPECT_EQ (g[1], g[2]);
    }

    TEST (TwoStreamRunner, RunnersOnOtherSessionsAreRefused)
    {
        // a and b open separate sessions from the same files; pair attaches a's only.
        ModelRunner a, b, pair { 2 };
        const auto enc = derivedPath ("enc_stream.onnx"), erb = derivedPath ("erb_dec_stream.onnx"), df = derivedPath ("df_dec_stream.onnx");
        ASSERT_TRUE (openFromFiles (a, enc, erb, df));
        ASSERT_TRUE (openFromFiles (b, enc, erb, df));
        ASSERT_TRUE (pair.attachSessions (a.sharedSessions()));
        std::vector<float> g (64), k (1920);
        std::array<bool, 2> succeeded {};
        // b's state belongs to other sessions than pair's, so grouping a with b must throw.
        EXPECT_THROW (pair.runTwoRunners (a, b, { StreamFrame { &features().erb[0], &features().spec[0], g.data(), k.data() },
                                                  StreamFrame { &features().erb[0], &features().spec[0], g.data() + 32, k.data() + 960 } }, succeeded),
                      Ort::Exception);
        ModelRunner single;
        // A runner without sessions throws on runBothStreams even with empty frames.
        EXPECT_THROW (single.runBothStreams ({}, succeeded), Ort::Exception);
    }
}

namespace brevonix::test
{
    // Any number of streams of other runners in one pass come out, each, to
    // the bit as the stream running alone: the inference worker groups
    // whatever requests are waiting, so the grouping must not show.
    class ManyStreamsInOnePass : public OpenedRunner, public ::testing::WithParamInterface<int> {};

    TEST_P (ManyStreamsInOnePass, EachStreamMatchesItsRunAlone)
    {
        // Stream i starts at frame 7 * i and runs 24 frames; for 16 streams the last reads frames
        // 105 to 128.
        const int count = GetParam();
        constexpr int length = 24;
        const auto startOf = [] (int i) { return 7 * i; };

        std::vector<Trace> alone;
        for (int i = 0; i < count; ++i)
        {
            // Each reference starts from a reset state, as each stream in the batch starts fresh.
            runner.resetState();
            alone.push_back (run (runner, startOf (i), length));
        }

        // Asks the shared sessions to serve groups of `count`; this must succeed before the
        // batched pass.
        ASSERT_TRUE (runner.sharedSessions()->openStreamCounts (count));
        // The runner that does the pass carries the largest group size; the streams' states stay
        // in the owners.
        ModelRunner batch (inference::ModelSessions::maxStreams);
        ASSERT_TRUE (batch.attachSessions (runner.sharedSessions()));
        // Streams spread over two-stream runners, as the channels of plug-in instances are.
        std::vector<std::unique_ptr<ModelRunner>> owners;
        std::vector<ModelRunner::StreamOf> members;
        for (int i = 0; i < count; ++i)
        {
            // A new two-stream owner at each even i, so stream i is stream i % 2 of owner i / 2;
            // for 5 streams that gives three owners, the last with one stream used.
            if (i % 2 == 0)
            {
                owners.push_back (std::make_unique<ModelRunner> (2));
                ASSERT_TRUE (owners.back()->attachSessions (runner.sharedSessions()));
            }
            // Points at the owner held by unique_ptr, so later push_backs into owners do not move
            // it.
            members.push_back ({ owners.back().get(), i % 2 });
        }

        std::vector<Trace> together ((size_t) count);
        std::vector<std::vector<float>> gains ((size_t) count, std::vector<float> (32)), coefs ((size_t) count, std::vector<float> (960));
        for (int n = 0; n < length; ++n)
        {
            std::vector<inference::StreamFrame> frames;
            for (int i = 0; i < count; ++i)
                frames.push_back ({ &features().erb[std::size_t ((startOf (i) + n) * 32)], &features().spec[std::size_t ((startOf (i) + n) * 192)],
                                    gains[(size_t) i].data(), coefs[(size_t) i].data() });
            bool succeeded[inference::ModelSessions::maxStreams] {};
            // One call per frame runs every stream; each owner's stream state carries from one
            // call to the next.
            batch.runRunners (members.data(), count, frames.data(), succeeded);
            for (int i = 0; i < count; ++i)
            {
                ASSERT_TRUE (succeeded[i]);
                together[(size_t) i].gains.push_back (gains[(size_t) i]);
                together[(size_t) i].coefs.push_back (coefs[(size_t) i]);
            }
        }
        for (int i = 0; i < count; ++i)
        {
            // Bit-exact for every count: how streams are grouped must not change any of them.
            EXPECT_EQ (together[(size_t) i].gains, alone[(size_t) i].gains) << "stream " << i << " of " << count;
            EXPECT_EQ (together[(size_t) i].coefs, alone[(size_t) i].coefs) << "stream " << i << " of " << count;
        }
    }

    INSTANTIATE_TEST_SUITE_P (Counts, ManyStreamsInOnePass, ::testing::Values (1, 2, 3, 5, 8, 16));

    // One session per network serves every group size: a group of any size
    // runs at once, and one larger than the runner carries is refused
    // without touching any stream.
    TEST_F (OpenedRunner, OneSetOfSessionsServesEveryGroupSize)
    {
        // Groups of every size from 1 to maxStreams are available, and none larger.
        auto sessions = runner.sharedSessions();
        for (int n = 1; n <= inference::ModelSessions::maxStreams; ++n)
            EXPECT_TRUE (sessions->hasStreamCount (n)) << n;
        EXPECT_FALSE (sessions->hasStreamCount (inference::ModelSessions::maxStreams + 1));
        // The size-1 and size-maxStreams encoders are the same object: one session per network
        // serves every size.
        EXPECT_EQ (&sessions->encoder (1), &sessions->encoder (inference::ModelSessions::maxStreams));

        // batch carries two streams, owner three; a group of three through batch is too large.
        ModelRunner batch (2), owner (3);
        ASSERT_TRUE (batch.attachSessions (sessions));
        ASSERT_TRUE (owner.attachSessions (sessions));
        std::vector<float> gains (3 * 32), coefs (3 * 960);
        std::vector<inference::StreamFrame> frames;
        std::vector<ModelRunner::StreamOf> members;
        for (int i = 0; i < 3; ++i)
        {
            frames.push_back ({ &features().erb[0], &features().spec[0], &gains[(size_t) i * 32], &coefs[(size_t) i * 960] });
            members.push_back ({ &owner, i });
        }
        bool succeeded[3] {};
        // Refused with an exception before any of owner's streams is run.
        EXPECT_THROW (batch.runRunners (members.data(), 3, frames.data(), succeeded), Ort::Exception);

        // Stream 0 of the owner still starts where a fresh runner starts.
        const auto fresh = run (runner, 0, 5);
        ModelRunner::StreamOf first { &owner, 0 };
        std::vector<float> g (32), c (960);
        inference::StreamFrame frame { &features().erb[0], &features().spec[0], g.data(), c.data() };
        bool ok = false;
        // A group of one, owner's stream 0 on frame 0, must give what a fresh runner gives for
        // frame 0, showing the refused group left it untouched.
        batch.runRunners (&first, 1, &frame, &ok);
        EXPECT_TRUE (ok);
        EXPECT_EQ (g, fresh.gains[0]);
    }
}

#if defined (__SSE__) || defined (_M_X64)
 #include <immintrin.h>

namespace brevonix::test
{
    // A stream's frames run on the host's audio thread (which flushes
    // denormals) or on the inference worker (which starts with the default
    // mode), whichever gets to them: the answers must not depend on it, for
    // ordinary, faint and overdriven features alike.
    TEST (ModelRunnerFloatMode, TheCallingThreadsDenormalModeChangesNothing)
    {
        // Faint lowers ERB by 60 and scales the spectrum by 1e-30; denormal scales both by 1e-40,
        // below the smallest normal float, so the inputs are subnormal; overdriven scales them up.
        struct Case { const char* name; float erbScale, erbOffset, specScale; };
        for (const auto& c : { Case { "speech", 1.0f, 0.0f, 1.0f }, Case { "faint", 1.0f, -60.0f, 1.0e-30f },
                               Case { "denormal", 1.0e-40f, 0.0f, 1.0e-40f }, Case { "overdriven", 40.0f, 0.0f, 1.0e4f } })
        {
            SCOPED_TRACE (c.name);
            std::vector<float> erb (features().erb.begin(), features().erb.begin() + 120 * 32);
            std::vector<float> spec (features().spec.begin(), features().spec.begin() + 120 * 192);
            for (auto& x : erb)
                x = x * c.erbScale + c.erbOffset;
            for (auto& x : spec)
                x *= c.specScale;

            // Each mode gets its own thread, and the runner is opened and run there, so everything
            // it does happens under that thread's MXCSR. The mask clears flush-to-zero and
            // denormals-are-zero before the requested bits are set.
            const auto runWithMode = [&] (unsigned int flags) {
                std::vector<float> out;
                std::thread thread ([&] {
                    _mm_setcsr ((_mm_getcsr() & ~0x8040u) | flags);
                    ModelRunner runner;
                    if (! openFromFiles (runner, derivedPath ("enc_stream.onnx"), derivedPath ("erb_dec_stream.onnx"), derivedPath ("df_dec_stream.onnx")))
                        return;
                    std::vector<float> gains (32), coefs (960);
                    for (int n = 0; n < 120; ++n)
                    {
                        // A refused frame writes -1 gains while the coefficients keep the previous
                        // frame's, so refusals are recorded and must match between the modes too.
                        if (! runner.runNetworks (&erb[(size_t) n * 32], &spec[(size_t) n * 192], gains.data(), coefs.data()))
                            std::fill (gains.begin(), gains.end(), -1.0f);
                        out.insert (out.end(), gains.begin(), gains.end());
                        out.insert (out.end(), coefs.begin(), coefs.end());
                    }
                });
                thread.join();
                return out;
            };
            const auto flushing = runWithMode (0x8040u);   // FTZ | DAZ
            const auto keeping = runWithMode (0u);
            ASSERT_FALSE (flushing.empty());
            // Bit-exact: the calling thread's denormal mode must change nothing.
            EXPECT_EQ (flushing, keeping);
        }
    }
}
#endif
