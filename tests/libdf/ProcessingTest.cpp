/*
 * Exercises the library's C interface for frame-by-frame denoising on two seconds of a noisy
 * recording. It covers creation and freeing, the 1440-sample delay, the attenuation limit, the
 * post-filter beta, two threads, non-finite input, reset, null arguments, in-place buffers, the
 * batched df_process_frames call and df_prepare_frames. States come from createState(limit in dB,
 * post-filter beta), and processSignal feeds them whole 480-sample frames. Most checks compare
 * outputs bit for bit, against a second state with the same settings or a fresh one, so they rely
 * on each state giving the same output for the same input.
 */
#include "LibdfFixture.h"
#include "TestAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace brevonix::dftest
{
    namespace
    {
        // Two seconds of the noisy recording: speech the networks act on.
        const std::vector<float>& noisyExcerpt()
        {
            // Read once on first use; C++ initialises a function-local static only once, even when
            // several threads get here. If the file is shorter than two seconds, the excerpt is
            // shorter too.
            static const std::vector<float> excerpt = [] {
                auto all = readWav (audioFile ("noisy_snr0.wav"));
                all.resize (std::min<size_t> (all.size(), 2 * 48000));
                return all;
            }();
            return excerpt;
        }

        double relativeDifference (const std::vector<float>& a, const std::vector<float>& b)
        {
            double diff = 0.0, energy = 0.0;
            for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            {
                diff += ((double) a[i] - b[i]) * ((double) a[i] - b[i]);
                energy += (double) a[i] * a[i];
            }
            // RMS of the difference relative to the RMS of a, over the common length only; energy
            // 100 and squared difference 0.01 give 0.01. The energy floor keeps a silent a from
            // dividing by zero.
            return std::sqrt (diff / std::max (energy, 1e-20));
        }
    }

    TEST (LibDfProcessing, CreateProcessFree)
    {
        ASSERT_FALSE (noisyExcerpt().empty());
        StatePtr state = createState (100.0f, 0.0f);
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (df_get_frame_length (state.get()), 480);
        // A new state has no log message waiting, and freeing a null message is accepted.
        EXPECT_EQ (df_next_log_msg (state.get()), nullptr);
        df_free_log_msg (nullptr);

        const auto output = processSignal (state.get(), noisyExcerpt());
        // A trailing partial frame is not processed: 96000 samples give 200 frames and an output
        // of the same length, while 96100 would still give 96000.
        ASSERT_EQ (output.size(), noisyExcerpt().size() / 480 * 480);
        // The first 960 output samples must be exactly zero.
        for (int i = 0; i < 960; ++i)
            ASSERT_EQ (output[(size_t) i], 0.0f) << "the first two frames are silent";
        double energyIn = 0.0, energyOut = 0.0;
        for (size_t i = 0; i < output.size(); ++i)
        {
            ASSERT_TRUE (std::isfinite (output[i]));
            energyIn += (double) noisyExcerpt()[i] * noisyExcerpt()[i];
            energyOut += (double) output[i] * output[i];
        }
        EXPECT_LT (energyOut, 0.8 * energyIn) << "the noise is removed";
        EXPECT_GT (energyOut, 0.01 * energyIn) << "the speech is kept";
    }

    TEST (LibDfProcessing, SmallestAttenuationLimitPassesInputDelayedByExactly1440Samples)
    {
        StatePtr state = createState (0.1f, 0.0f);
        ASSERT_NE (state, nullptr);
        const auto output = processSignal (state.get(), noisyExcerpt());

        // Searches lags up to 4000 samples; the best match must be 1440, three 480-sample frames.
        EXPECT_EQ (bestLag (noisyExcerpt(), output, 4000), 1440);
        // 0.1 dB allows barely 1 % of attenuation: the output is nearly the input.
        EXPECT_GT (siSdr (noisyExcerpt(), alignedTo (noisyExcerpt(), output, 1440)), 30.0);
    }

    TEST (LibDfProcessing, AttenuationLimitSetLaterTakesEffect)
    {
        StatePtr limited = createState (100.0f, 0.0f);
        ASSERT_NE (limited, nullptr);
        // Overrides the 100 dB given at creation, so the limit is read on each frame rather than
        // fixed when the state is made.
        df_set_atten_lim (limited.get(), 0.0f);   // below 0.01 dB: no attenuation at all
        const auto output = processSignal (limited.get(), noisyExcerpt());
        const auto aligned = alignedTo (noisyExcerpt(), output, 1440);
        EXPECT_GT (siSdr (noisyExcerpt(), aligned), 60.0) << "the input itself, up to rounding";
    }

    TEST (LibDfProcessing, PostFilterBetaChangesTheOutput)
    {
        StatePtr plain = createState (100.0f, 0.0f);
        StatePtr filtered = createState (100.0f, 0.05f);
        ASSERT_NE (plain, nullptr);
        ASSERT_NE (filtered, nullptr);
        const auto a = processSignal (plain.get(), noisyExcerpt());
        const auto b = processSignal (filtered.get(), noisyExcerpt());
        // The filter acts on the ERB gains, so above the deep filter's 4.8 kHz:
        // a small share of the energy, far above rounding (same input, same
        // settings give identical output, see the thread test).
        EXPECT_GT (relativeDifference (a, b), 5e-4);
        double energyPlain = 0.0, energyFiltered = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            energyPlain += (double) a[i] * a[i];
            energyFiltered += (double) b[i] * b[i];
        }
        EXPECT_LT (energyFiltered, energyPlain) << "it only ever lowers gains below 1";

        // And beta 0 really switches it off: same output as a fresh unfiltered state.
        StatePtr plainAgain = createState (100.0f, 0.0f);
        // Exact zero: with beta 0 the filtered path adds no rounding difference at all.
        EXPECT_EQ (relativeDifference (a, processSignal (plainAgain.get(), noisyExcerpt())), 0.0);
    }

    TEST (LibDfProcessing, TwoStatesOnTwoThreadsMatchSequentialRuns)
    {
        const auto& x = noisyExcerpt();
        // The reversed signal gives the second thread different work, so equal results cannot come
        // from the two states echoing each other.
        std::vector<float> reversed (x.rbegin(), x.rend());

        StatePtr a = createState (60.0f, 0.02f);
        StatePtr b = createState (60.0f, 0.02f);
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        std::vector<float> outA, outB;
        std::thread first ([&] { outA = processSignal (a.get(), x); });
        std::thread second ([&] { outB = processSignal (b.get(), reversed); });
        first.join();
        second.join();

        StatePtr c = createState (60.0f, 0.02f);
        // Fresh states run one after another are the reference; equal outputs show the two threads
        // did not disturb each other's state.
        EXPECT_EQ (outA, processSignal (c.get(), x));
        StatePtr d = createState (60.0f, 0.02f);
        EXPECT_EQ (outB, processSignal (d.get(), reversed));
    }

    TEST (LibDfProcessing, NonFiniteInputGivesFiniteOutputAndRecovers)
    {
        StatePtr state = createState (100.0f, 0.0f);
        ASSERT_NE (state, nullptr);
        auto input = noisyExcerpt();
        // Samples 4800 to 5279, the eleventh frame, alternate between +inf on even indices and NaN
        // on odd ones.
        for (size_t i = 4800; i < 5280; ++i)
            input[i] = (i & 1) ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();

        const auto output = processSignal (state.get(), input);
        for (float y : output)
            ASSERT_TRUE (std::isfinite (y));

        // Half a second later the output matches a state that never saw the bad frame.
        StatePtr clean = createState (100.0f, 0.0f);
        auto repaired = input;
        std::fill (repaired.begin() + 4800, repaired.begin() + 5280, 0.0f);
        const auto reference = processSignal (clean.get(), repaired);
        // The whole output must equal a run in which that frame was zeros, so the test requires
        // non-finite samples to act like silence and leave nothing behind in the state.
        EXPECT_EQ (output, reference);
    }

    // A host starting afresh must hear what a new state would give, with nothing
    // left from before: not the frame count, the networks' state nor the spectra.
    TEST (LibDfProcessing, ResetStateGivesWhatANewStateGives)
    {
        const auto& x = noisyExcerpt();
        StatePtr used = createState (60.0f, 0.02f);
        ASSERT_NE (used, nullptr);
        std::vector<float> reversed (x.rbegin(), x.rend());
        // Running the reversed signal first fills the state with history unlike x, which the reset
        // must clear.
        processSignal (used.get(), reversed);
        df_reset (used.get());

        StatePtr fresh = createState (60.0f, 0.02f);
        EXPECT_EQ (processSignal (used.get(), x), processSignal (fresh.get(), x));
        // Resetting a null state must be accepted without effect.
        df_reset (nullptr);
    }

    TEST (LibDfProcessing, CallsWithNullArgumentsDoNothing)
    {
        float frame[480] {};
        EXPECT_EQ (df_get_frame_length (nullptr), 0);
        // A null state makes df_process_frame return 0.
        EXPECT_EQ (df_process_frame (nullptr, frame, frame), 0.0f);
        df_set_atten_lim (nullptr, 10.0f);
        df_set_post_filter_beta (nullptr, 0.1f);
        df_free (nullptr);
        EXPECT_EQ (df_next_log_msg (nullptr), nullptr);

        StatePtr state = createState (100.0f, 0.0f);
        ASSERT_NE (state, nullptr);
        // Null input or output buffers on a valid state also return 0.
        EXPECT_EQ (df_process_frame (state.get(), nullptr, frame), 0.0f);
        EXPECT_EQ (df_process_frame (state.get(), frame, nullptr), 0.0f);
    }

    TEST (LibDfProcessing, InPlaceProcessingMatchesSeparateBuffers)
    {
        StatePtr separate = createState (100.0f, 0.0f);
        StatePtr inPlace = createState (100.0f, 0.0f);
        std::vector<float> out (480), buffer (480);
        for (size_t f = 0; f + 480 <= noisyExcerpt().size(); f += 480)
        {
            std::vector<float> in (noisyExcerpt().begin() + (long) f, noisyExcerpt().begin() + (long) f + 480);
            buffer = in;
            df_process_frame (separate.get(), in.data(), out.data());
            df_process_frame (inPlace.get(), buffer.data(), buffer.data());
            // In-place use must match separate buffers bit for bit, so the whole input frame must
            // be used before any output is written. ASSERT stops at the first frame that differs.
            ASSERT_EQ (out, buffer) << "frame " << f / 480;
        }
    }
}

namespace brevonix::dftest
{
    namespace
    {
        struct SeveralStatesCase
        {
            const char* name;
            int states;
            int silentState;   // this state's input is digital silence (it rests); -1: none
        };

        class SeveralStates : public ::testing::TestWithParam<SeveralStatesCase> {};

        // A different signal per state: the recording shifted and scaled.
        std::vector<float> signalFor (int state)
        {
            const auto& x = noisyExcerpt();
            std::vector<float> y (x.size());
            // State 0 gets the recording unshifted at full gain; state 1 is shifted by 7919
            // samples and scaled by 0.8; state 2 is shifted by 15838 and scaled by 0.6.
            const size_t shift = (size_t) state * 7919;
            for (size_t i = 0; i < y.size(); ++i)
                y[i] = x[(i + shift) % x.size()] * (1.0f - 0.2f * (float) state);
            return y;
        }
    }

    TEST_P (SeveralStates, OneCallGivesWhatFrameByFrameCallsGive)
    {
        const auto& c = GetParam();
        std::vector<StatePtr> alone, together;
        std::vector<std::vector<float>> inputs;
        for (int s = 0; s < c.states; ++s)
        {
            alone.push_back (createState (30.0f, 0.02f));
            together.push_back (createState (30.0f, 0.02f));
            ASSERT_TRUE (alone.back() && together.back());
            // The silent state gets all-zero input so it rests while the others process speech.
            inputs.push_back (s == c.silentState ? std::vector<float> (noisyExcerpt().size(), 0.0f) : signalFor (s));
        }

        const int frames = (int) (noisyExcerpt().size() / 480);
        std::vector<std::vector<float>> expected ((size_t) c.states), actual ((size_t) c.states);
        for (int s = 0; s < c.states; ++s)
            expected[(size_t) s] = processSignal (alone[(size_t) s].get(), inputs[(size_t) s]);

        std::vector<DFState*> states;
        for (auto& s : together)
            states.push_back (s.get());
        std::vector<float> lsnr ((size_t) c.states);
        for (auto& a : actual)
            a.assign ((size_t) frames * 480, 0.0f);
        for (int f = 0; f < frames; ++f)
        {
            std::vector<const float*> in;
            std::vector<float*> out;
            for (int s = 0; s < c.states; ++s)
            {
                in.push_back (inputs[(size_t) s].data() + f * 480);
                out.push_back (actual[(size_t) s].data() + f * 480);
            }
            // The call must report every state as processed. lsnr takes one value per state, which
            // is not checked here.
            ASSERT_EQ (df_process_frames (states.data(), c.states, in.data(), out.data(), lsnr.data()), c.states);
        }

        for (int s = 0; s < c.states; ++s)
        {
            float worst = 0.0f;
            for (size_t i = 0; i < expected[(size_t) s].size(); ++i)
                worst = std::max (worst, std::abs (expected[(size_t) s][i] - actual[(size_t) s][i]));
            // The batched call is held to an absolute error of 1e-5 per sample rather than bit
            // equality.
            EXPECT_LE (worst, 1e-5f) << "state " << s;
        }
    }

    INSTANTIATE_TEST_SUITE_P (Cases, SeveralStates, ::testing::Values (
        SeveralStatesCase { "two", 2, -1 },
        SeveralStatesCase { "three_the_last_alone", 3, -1 },
        SeveralStatesCase { "two_one_resting", 2, 1 },
        SeveralStatesCase { "one", 1, -1 }),
        [] (const auto& info) { return std::string (info.param.name); });

    // Work done ahead between frames is the same work: outputs equal to the
    // bit, through speech, a rest in silence and the restart after it, with
    // the preparation asked for from none to more times than it has steps
    // before a frame, and now and then for one channel of the pair alone.
    TEST (LibDfProcessing, PreparingAheadChangesNothing)
    {
        auto left = signalFor (0), right = signalFor (1);
        // Zeroes both channels for three seconds starting at one third of the signal; the i <
        // left.size() bound clips the stretch where the signal ends first.
        for (size_t i = left.size() / 3; i < left.size() / 3 + 48000 * 3 && i < left.size(); ++i)
            left[i] = right[i] = 0.0f;
        StatePtr plain[2] { createState (30.0f, 0.02f), createState (30.0f, 0.02f) };
        StatePtr prepared[2] { createState (30.0f, 0.02f), createState (30.0f, 0.02f) };
        ASSERT_TRUE (plain[0] && plain[1] && prepared[0] && prepared[1]);
        DFState* plainStates[2] { plain[0].get(), plain[1].get() };
        DFState* preparedStates[2] { prepared[0].get(), prepared[1].get() };

        std::vector<float> expected (2 * 480), actual (2 * 480);
        long differing = 0;
        for (size_t f = 0; f + 480 <= left.size(); f += 480)
        {
            const float* in[2] { left.data() + f, right.data() + f };
            float* outExpected[2] { expected.data(), expected.data() + 480 };
            float* outActual[2] { actual.data(), actual.data() + 480 };
            df_process_frames (plainStates, 2, in, outExpected, nullptr);
            // Holds the last df_prepare_frames result this frame; it stays -1 when no preparation
            // was asked for.
            int left = -1;
            // The frame index modulo 9 gives 0 to 8 preparation calls before each frame.
            for (size_t times = 0; times < (f / 480) % 9; ++times)
                left = df_prepare_frames (preparedStates, 2);
            if ((f / 480) % 9 == 8)
            {
                // After eight calls the preparation must report no steps left.
                EXPECT_EQ (left, 0) << "steps left after eight calls";
            }
            if ((f / 480) % 4 == 1)
                df_prepare_frames (preparedStates, 1);
            df_process_frames (preparedStates, 2, in, outActual, nullptr);
            // Vector inequality counts each frame where any output sample differs.
            differing += expected != actual;
        }
        EXPECT_EQ (differing, 0);
        // A null state array reports no steps.
        EXPECT_EQ (df_prepare_frames (nullptr, 2), 0);
    }

    TEST (LibDfProcessing, SeveralStatesRefuseMissingArguments)
    {
        StatePtr state = createState (100.0f, 0.0f);
        ASSERT_NE (state, nullptr);
        std::vector<float> in (480, 0.1f), out (480, 7.0f);
        DFState* states[] { state.get() };
        DFState* none[] { nullptr };
        const float* inputs[] { in.data() };
        float* outputs[] { out.data() };
        EXPECT_EQ (df_process_frames (nullptr, 1, inputs, outputs, nullptr), 0);
        EXPECT_EQ (df_process_frames (states, 1, nullptr, outputs, nullptr), 0);
        EXPECT_EQ (df_process_frames (states, 1, inputs, nullptr, nullptr), 0);
        EXPECT_EQ (df_process_frames (none, 1, inputs, outputs, nullptr), 0);
        EXPECT_EQ (df_process_frames (states, -1, inputs, outputs, nullptr), 0);
        EXPECT_EQ (df_process_frames (states, 0, inputs, outputs, nullptr), 0);
        // Every rejected call left the output buffer untouched.
        EXPECT_EQ (out[0], 7.0f);
        // The same state twice runs its two frames one after the other.
        DFState* twice[] { state.get(), state.get() };
        const float* twoInputs[] { in.data(), in.data() };
        std::vector<float> out2 (480);
        float* twoOutputs[] { out.data(), out2.data() };
        // A repeated state is not refused; both frames count, and it returns 2.
        EXPECT_EQ (df_process_frames (twice, 2, twoInputs, twoOutputs, nullptr), 2);
    }
}
