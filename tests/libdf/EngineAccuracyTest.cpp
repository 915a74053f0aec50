// The library's own engine against the inference runtime, network step by
// network step: both start each frame from the runtime's hidden states and
// the same feature windows, and the engine's ERB gains, deep-filter
// coefficients and new hidden states must match the runtime's, for every
// kernel variant this CPU runs and every weight precision.
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "TestSetup.h"
#include "WavFile.h"
#include "engine/FrameEngine.h"
#include "engine/WeightCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace brevonix::dftest
{
    using namespace df::engine;
    using test::Tensor;
    using test::TensorMap;

    namespace
    {
        // The runtime reference computes exactly this many steps, and every engine case walks the
        // same frames and indexes steps by frame number.
        constexpr int frameCount = 300;


        // Per frame, what the runtime's three networks gave from the states
        // it carried in.
        struct RuntimeStep
        {
            // These are the states from before the step ran. The test copies them into the engine
            // so that each frame is compared on its own, without carrying earlier differences
            // forward.
            std::vector<float> hEncIn, hErbIn, hDfIn;      // the states the step started from
            // gains comes from the erb decoder's "m" output and coefs from the df decoder. The h
            // vectors are the states the runtime carries into the next frame.
            std::vector<float> gains, coefs, hEnc, hErb, hDf;
            float lsnr = 0.0f;
        };

        // Holds the features that both sides consume, and one step per frame in frame order.
        struct RuntimeRun
        {
            test::FeatureSequence features;
            std::vector<RuntimeStep> steps;
        };

        // The lambda runs only on the first call and its result is kept in a function-local
        // static. All parameterised cases therefore compare against one runtime pass, and the
        // three sessions are opened once per process.
        const RuntimeRun& runtimeRun()
        {
            static const std::unique_ptr<RuntimeRun> run = [] {
                auto r = std::make_unique<RuntimeRun>();
                const auto& env = test::testEnvironment();
                const auto signal = test::readWavFirstChannel (test::audioPath ("noisy_snr0.wav"));
                r->features = test::computeFeatures (signal, 0, frameCount);

                auto enc = test::openSession (env, test::derivedPath ("enc_stream.onnx"));
                auto erb = test::openSession (env, test::derivedPath ("erb_dec_stream.onnx"));
                auto df = test::openSession (env, test::derivedPath ("df_dec_stream.onnx"));

                // Sliding windows start as zeros, so early frames see zero history. The ERB window
                // holds 3 frames of 32 values, the spec window holds 3 frames of 96 bins for each
                // of 2 channels, and the c0 window holds 5 frames of 96 bins for each of 64
                // channels.
                std::vector<float> erbWindow (3 * 32), specWindow (2 * 3 * 96), c0Window (64 * 5 * 96);
                // Hidden states start at zero. Their sizes match the tensor shapes below: 1x1x256
                // for the encoder and 2x1x256 for each decoder.
                std::vector<float> hEnc (256), hErb (512), hDf (512);
                for (int n = 0; n < frameCount; ++n)
                {
                    // Rotating left by 32 moves every frame one slot older, and the newest slot at
                    // the end is then overwritten with frame n. At n = 0 the window is 64 zeros
                    // followed by frame 0.
                    std::rotate (erbWindow.begin(), erbWindow.begin() + 32, erbWindow.end());
                    std::copy_n (r->features.erb.begin() + n * 32, 32, erbWindow.end() - 32);
                    for (int c = 0; c < 2; ++c)
                    {
                        // Each spectrum channel has its own 3x96 block. Frame n's spec features
                        // take 192 values, with channel c at offset c*96, and are shifted in the
                        // same way as the ERB window.
                        auto first = specWindow.begin() + c * 3 * 96;
                        std::rotate (first, first + 96, first + 3 * 96);
                        std::copy_n (r->features.spec.begin() + n * 192 + c * 96, 96, first + 2 * 96);
                    }
                    TensorMap encIn { { "feat_erb", { { 1, 1, 3, 32 }, erbWindow } },
                                      { "feat_spec", { { 1, 2, 3, 96 }, specWindow } },
                                      { "h_enc", { { 1, 1, 256 }, hEnc } } };
                    auto encOut = test::runSession (enc, encIn);
                    const auto& c0 = encOut["c0"].data;
                    // The encoder's c0 output goes into a 5-frame window for each of its 64
                    // channels using the same rotate-then-append step. The df decoder therefore
                    // sees the current c0 and the four before it.
                    for (int ch = 0; ch < 64; ++ch)
                    {
                        auto first = c0Window.begin() + ch * 5 * 96;
                        std::rotate (first, first + 96, first + 5 * 96);
                        std::copy_n (c0.begin() + ch * 96, 96, first + 4 * 96);
                    }
                    // The erb decoder takes the encoder's embedding and its e0 to e3 outputs as
                    // they are. The df decoder takes the embedding and the c0 window.
                    TensorMap erbIn { { "emb", encOut["emb"] }, { "e3", encOut["e3"] }, { "e2", encOut["e2"] },
                                      { "e1", encOut["e1"] }, { "e0", encOut["e0"] }, { "h_erb", { { 2, 1, 256 }, hErb } } };
                    auto erbOut = test::runSession (erb, erbIn);
                    TensorMap dfIn { { "emb", encOut["emb"] }, { "c0_win", { { 1, 64, 5, 96 }, c0Window } },
                                     { "h_df", { { 2, 1, 256 }, hDf } } };
                    auto dfOut = test::runSession (df, dfIn);

                    RuntimeStep step;
                    // The incoming states are recorded before the chained assignments below
                    // overwrite hEnc, hErb and hDf.
                    step.hEncIn = hEnc;
                    step.hErbIn = hErb;
                    step.hDfIn = hDf;
                    step.gains = erbOut["m"].data;
                    step.coefs = dfOut["coefs"].data;
                    // The chained assignment stores the output in the step and also carries it
                    // into the next frame, so the runtime itself runs as a continuous stream.
                    step.hEnc = hEnc = encOut["h_enc_out"].data;
                    step.hErb = hErb = erbOut["h_erb_out"].data;
                    step.hDf = hDf = dfOut["h_df_out"].data;
                    step.lsnr = encOut["lsnr"].data[0];
                    r->steps.push_back (std::move (step));
                }
                return r;
            }();
            return *run;
        }

        // Largest difference relative to the reference's largest magnitude.
        double relativeError (const float* a, const std::vector<float>& reference)
        {
            // largest starts at 1e-6 so that an all-zero reference does not divide by zero. `a`
            // must hold at least reference.size() values. For example, a reference peak of 2.0 and
            // a worst difference of 0.0002 give 1e-4.
            double largest = 1e-6, difference = 0.0;
            for (std::size_t i = 0; i < reference.size(); ++i)
            {
                largest = std::max (largest, (double) std::abs (reference[i]));
                difference = std::max (difference, (double) std::abs (a[i] - reference[i]));
            }
            return difference / largest;
        }

        struct AccuracyCase
        {
            KernelVariant variant;
            Precision precision;
            double tolerance;   // on gains, coefficients and states alike (int8's quality is weighed on audio elsewhere)
        };

        std::string caseName (const ::testing::TestParamInfo<AccuracyCase>& info)
        {
            // Joins the variant's and the precision's nameOf strings with an underscore to form
            // the test's parameter name.
            return std::string (nameOf (info.param.variant)) + "_" + nameOf (info.param.precision);
        }
    }

    class EngineAgainstRuntime : public ::testing::TestWithParam<AccuracyCase>
    {
    };

    TEST_P (EngineAgainstRuntime, EveryNetworkStepMatches)
    {
        const auto& param = GetParam();
        // kernelsFor returns null for a variant this CPU cannot run, and that case is skipped
        // rather than failed.
        if (kernelsFor (param.variant) == nullptr)
            GTEST_SKIP() << nameOf (param.variant) << " kernels do not run on this CPU";
        const auto bytes = WeightFile::readBytes (DF_TEST_ENGINE_WEIGHTS);
        // The shared WeightCache converts the weight file for this precision and kernel variant. A
        // null result fails the case before any frame runs.
        const auto weights = WeightCache::shared().weightsFor (bytes.data(), bytes.size(), param.precision, param.variant);
        ASSERT_NE (weights, nullptr);

        const auto& run = runtimeRun();
        auto state = std::make_unique<StreamState>();
        state->reset();
        // Holds the worst error over all frames for each quantity, in the order gains, coefs,
        // h_enc, h_erb, h_df, lsnr, which matches the names below.
        double worst[6] {};
        // The output buffers hold the 32 ERB gains and 960 coefficient values the engine writes
        // for one frame.
        std::array<float, 32> gains {};
        std::array<float, 960> coefs {};
        for (int n = 0; n < frameCount; ++n)
        {
            const auto& step = run.steps[(std::size_t) n];
            // Each step starts from the runtime's own states.
            std::copy (step.hEncIn.begin(), step.hEncIn.end(), state->hEnc);
            std::copy (step.hErbIn.begin(), step.hErbIn.end(), &state->hErb[0][0]);
            std::copy (step.hDfIn.begin(), step.hDfIn.end(), &state->hDf[0][0]);
            state->aheadSteps = 0;

            StreamState* streams[1] { state.get() };
            // The engine is given only frame n's 32 ERB values and 192 spec values, not the
            // windows the runtime was given.
            const FrameIo io { run.features.erb.data() + n * 32, run.features.spec.data() + n * 192, gains.data(), coefs.data() };
            bool succeeded = false;
            // The engine runs one stream with a single FrameIo. A false flag stops the case at the
            // first failing frame and reports its number.
            FrameEngine::run (*weights, streams, 1, &io, &succeeded);
            ASSERT_TRUE (succeeded) << "frame " << n;

            // Five quantities are measured relative to the reference's peak. The lsnr error is the
            // absolute difference divided by 35.0.
            const double errors[6] { relativeError (gains.data(), step.gains), relativeError (coefs.data(), step.coefs),
                                     relativeError (state->hEnc, step.hEnc), relativeError (&state->hErb[0][0], step.hErb),
                                     relativeError (&state->hDf[0][0], step.hDf),
                                     std::abs (state->lsnr - step.lsnr) / 35.0 };
            for (int i = 0; i < 6; ++i)
                worst[i] = std::max (worst[i], errors[i]);
        }
        const char* names[6] { "gains", "coefs", "h_enc", "h_erb", "h_df", "lsnr" };
        for (int i = 0; i < 6; ++i)
        {
            // One tolerance applies to all six quantities. RecordProperty also writes each worst
            // value into the test report.
            EXPECT_LE (worst[i], param.tolerance) << names[i];
            RecordProperty (names[i], std::to_string (worst[i]));
        }
        std::printf ("%s %s: gains %.2e coefs %.2e h_enc %.2e h_erb %.2e h_df %.2e lsnr %.2e\n", nameOf (param.variant),
                     nameOf (param.precision), worst[0], worst[1], worst[2], worst[3], worst[4], worst[5]);
    }

    // Each of the three main variants runs every precision, and the vnni variant runs only the
    // three int8 kinds. Tolerances widen from 1e-4 for fp32 to 1e-2 for fp16, and to 0.2 or 0.4
    // for the int8 kinds.
    INSTANTIATE_TEST_SUITE_P (KernelsAndPrecisions, EngineAgainstRuntime, ::testing::Values (
        AccuracyCase { KernelVariant::reference, Precision::fp32, 1e-4 },
        AccuracyCase { KernelVariant::avx2, Precision::fp32, 1e-4 },
        AccuracyCase { KernelVariant::avx512, Precision::fp32, 1e-4 },
        AccuracyCase { KernelVariant::reference, Precision::fp16, 1e-2 },
        AccuracyCase { KernelVariant::avx2, Precision::fp16, 1e-2 },
        AccuracyCase { KernelVariant::avx512, Precision::fp16, 1e-2 },
        AccuracyCase { KernelVariant::reference, Precision::int8, 0.4 },
        AccuracyCase { KernelVariant::avx2, Precision::int8, 0.4 },
        AccuracyCase { KernelVariant::avx512, Precision::int8, 0.4 },
        AccuracyCase { KernelVariant::reference, Precision::int8GruInputs, 0.2 },
        AccuracyCase { KernelVariant::avx2, Precision::int8GruInputs, 0.2 },
        AccuracyCase { KernelVariant::avx512, Precision::int8GruInputs, 0.2 },
        AccuracyCase { KernelVariant::reference, Precision::int8Grus, 0.4 },
        AccuracyCase { KernelVariant::avx2, Precision::int8Grus, 0.4 },
        AccuracyCase { KernelVariant::avx512, Precision::int8Grus, 0.4 },
        AccuracyCase { KernelVariant::avx512vnni, Precision::int8, 0.4 },
        AccuracyCase { KernelVariant::avx512vnni, Precision::int8GruInputs, 0.2 },
        AccuracyCase { KernelVariant::avx512vnni, Precision::int8Grus, 0.4 }), caseName);
}

namespace brevonix::dftest
{
    // Every variant's int8 product takes the inputs as they come: all zero
    // gives the bias, anything non-finite in them comes out non-finite (the
    // frame's check then sees it), for one stream and for a pair.
    TEST (EngineKernels, Int8ProductsKeepZeroAndNonFiniteInputs)
    {
        using namespace df::engine;
        // The matrix values step by 0.01 between -0.50 and 0.50, computed as (i*37 mod 101 - 50) *
        // 0.01. For example, i = 3 gives 111 mod 101 = 10, then -40, then -0.40.
        constexpr int rows = 64, cols = 256;
        std::vector<float> values ((std::size_t) (rows * cols));
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = 0.01f * (float) ((int) (i * 37 % 101) - 50);
        // This matrix uses the plain row layout. Every variant is checked both on it and on its
        // own packed layout.
        const PackedMatrix byRows (values.data(), rows, cols, 1, Precision::int8);
        std::vector<float> bias ((std::size_t) rows);
        for (int r = 0; r < rows; ++r)
            bias[(std::size_t) r] = 0.5f + (float) r;

        struct InputCase
        {
            const char* name;
            float value;        // put at one place among zeros
            bool finiteOut;
        };
        const InputCase cases[] { { "zeros", 0.0f, true },
                                  { "nan", std::numeric_limits<float>::quiet_NaN(), false },
                                  { "infinity", std::numeric_limits<float>::infinity(), false },
                                  { "-infinity", -std::numeric_limits<float>::infinity(), false } };
        for (auto variant : { KernelVariant::reference, KernelVariant::avx2, KernelVariant::avx512, KernelVariant::avx512vnni })
        {
            const KernelSet* kernels = kernelsFor (variant);
            if (kernels == nullptr)
                continue;
            // Rows, and the layout the variant packs its own int8 matrices in.
            const PackedMatrix own (values.data(), rows, cols, 1, Precision::int8, kernels->int8Layout (rows, cols, 1));
            for (const PackedMatrix* m : { &byRows, &own })
            {
                const PackedMatrix& matrix = *m;
                const std::string where = std::string (nameOf (variant)) + (m == &own ? " own layout" : " rows");
                for (const auto& c : cases)
                    for (int streams : { 1, 2 })
                    {
                        std::vector<float> x ((std::size_t) (2 * cols), 0.0f);
                        // Stream 0 gets the value at column 37 and stream 1 at column 200; every
                        // other input is zero.
                        x[37] = x[(std::size_t) cols + 200] = c.value;
                        std::vector<float> y ((std::size_t) (2 * rows), 0.0f);
                        const float* in[2] { x.data(), x.data() + cols };
                        float* out[2] { y.data(), y.data() + rows };
                        kernels->matVec (matrix, in, out, streams, bias.data(), false);
                        for (int s = 0; s < streams; ++s)
                            for (int r = 0; r < rows; ++r)
                            {
                                const float v = out[s][r];
                                if (c.finiteOut)
                                {
                                    // With all-zero inputs every product is zero, so each output
                                    // must equal its row's bias exactly, in both streams.
                                    EXPECT_EQ (v, bias[(std::size_t) r]) << where << " " << c.name << " stream " << s;
                                }
                                else if (r == 0)   // a row whose weight at the bad place is not zero
                                {
                                    // Row 0's weights at both bad places are nonzero. Column 37
                                    // holds 0.06, since 37*37 = 1369, mod 101 is 56, and minus 50
                                    // gives 6. Column 200 holds -0.23, since 7400 mod 101 is 27.
                                    EXPECT_FALSE (std::isfinite (v)) << where << " " << c.name << " stream " << s;
                                }
                            }
                    }

                // Ordinary inputs of both signs, the largest negative among them
                // (the integer paths split and offset them): every variant gives
                // the reference's products up to the inputs' int16 rounding.
                std::vector<float> x ((std::size_t) (2 * cols));
                // These inputs step by 0.001 between -0.099 and 0.099. A -1.0 is then placed at
                // column 5 of stream 0 and at column 9 of stream 1.
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = 0.001f * (float) ((int) (i * 53 % 199) - 99);
                x[5] = -1.0f;
                x[(std::size_t) cols + 9] = -1.0f;
                std::vector<float> want ((std::size_t) (2 * rows)), got ((std::size_t) (2 * rows));
                const float* in[2] { x.data(), x.data() + cols };
                float* wantOut[2] { want.data(), want.data() + rows };
                float* gotOut[2] { got.data(), got.data() + rows };
                // The reference kernels on the row layout give the expected products. Each variant
                // must match them within an absolute 1e-4, whichever layout it ran on.
                referenceKernels().matVec (byRows, in, wantOut, 2, bias.data(), false);
                kernels->matVec (matrix, in, gotOut, 2, bias.data(), false);
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_NEAR (got[i], want[i], 1e-4) << where << " output " << i;

                // A stream alone gets the same bits as in a pair (a channel
                // prepared ahead alone must not change the output).
                for (int s = 0; s < 2; ++s)
                {
                    // Each stream is run again alone and compared for exact equality, not
                    // nearness, with its result from the pair.
                    std::vector<float> alone ((std::size_t) rows);
                    const float* one[1] { in[s] };
                    float* oneOut[1] { alone.data() };
                    kernels->matVec (matrix, one, oneOut, 1, bias.data(), false);
                    for (int r = 0; r < rows; ++r)
                        EXPECT_EQ (alone[(std::size_t) r], gotOut[s][r]) << where << " stream " << s << " row " << r;
                }
            }
        }
    }
}

