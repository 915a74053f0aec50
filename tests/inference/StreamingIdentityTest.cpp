// The per-frame networks, run step by step with carried states and sliding
// windows, reproduce the official full-sequence networks.
#include "NetworkHarness.h"
#include "ReferenceFeatures.h"
#include "TestSetup.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

namespace brevonix::test
{
    namespace
    {
        // 400 frames of 480 samples need the 192000 samples checked when the audio is loaded.
        constexpr int frameCount = 400;

        // Fault switches for the control tests: carryStates false feeds the zero hidden states to
        // every step, and reverseC0Window shows the decoder the c0 window with its frames
        // mirrored.
        struct StreamingOptions
        {
            bool carryStates = true;
            bool reverseC0Window = false;
        };

        // Per step, the outputs of all three per-frame networks.
        using StepOutputs = std::vector<TensorMap>;

        struct Reference
        {
            FeatureSequence features;
            TensorMap official;   // every output of the three official networks
        };

        Tensor makeTensor (std::vector<int64_t> shape, std::vector<float> data) { return Tensor { std::move (shape), std::move (data) }; }

        // Built on the first call and kept in a function-local static; if building throws, the
        // next call tries again.
        const Reference& reference()
        {
            static const std::unique_ptr<Reference> cached = [] {
                auto ref = std::make_unique<Reference>();
                const auto& env = testEnvironment();
                const auto signal = readWavFirstChannel (audioPath ("noisy_snr0.wav"));
                if (signal.size() < std::size_t (frameCount) * ReferenceFeatures::hop)
                    throw std::runtime_error ("test audio missing or too short");
                ref->features = computeFeatures (signal, 0, frameCount);

                auto enc = openSession (env, officialPath ("enc.onnx"));
                auto erbDec = openSession (env, officialPath ("erb_dec.onnx"));
                auto dfDec = openSession (env, probePath ("df_dec_probe.onnx"));

                TensorMap encIn {
                    { "feat_erb", makeTensor ({ 1, 1, frameCount, 32 }, ref->features.erb) },
                    { "feat_spec", makeTensor ({ 1, 2, frameCount, 96 }, {}) },
                };
                // feat_spec is channel-major: all real parts, then all imaginary parts.
                auto& spec = encIn["feat_spec"].data;
                spec.resize (std::size_t (2 * frameCount * 96));
                // The features are frame-major with 192 values per frame, real parts first; the
                // imaginary part of frame 3 moves from offset 3*192 + 96 to 1*400*96 + 3*96.
                for (int n = 0; n < frameCount; ++n)
                    for (int c = 0; c < 2; ++c)
                        std::copy_n (ref->features.spec.begin() + (n * 192 + c * 96), 96, spec.begin() + (c * frameCount * 96 + n * 96));

                // Both decoders read the encoder outputs they declare from the same map; because
                // map insert keeps existing keys, an encoder output wins over a decoder output
                // with the same name.
                ref->official = runSession (enc, encIn);
                auto erbOut = runSession (erbDec, ref->official);
                auto dfOut = runSession (dfDec, ref->official);
                ref->official.insert (erbOut.begin(), erbOut.end());
                ref->official.insert (dfOut.begin(), dfOut.end());
                return ref;
            }();
            return *cached;
        }

        // window holds channels blocks of frames * frameSize floats, oldest frame first; each call
        // shifts every block left by one frame and appends the newest frame. newestStride is the
        // gap between channels in the source: 96 takes the real parts of a feature frame for
        // channel 0 and the imaginary parts for channel 1, while 0 suits the single-channel band
        // window.
        void slide (std::vector<float>& window, int channels, int frames, int frameSize, const float* newest, int newestStride)
        {
            for (int c = 0; c < channels; ++c)
            {
                auto channel = window.begin() + c * frames * frameSize;
                std::copy (channel + frameSize, channel + frames * frameSize, channel);
                std::copy_n (newest + c * newestStride, frameSize, channel + (frames - 1) * frameSize);
            }
        }

        StepOutputs runStreaming (const FeatureSequence& features, StreamingOptions options)
        {
            const auto& env = testEnvironment();
            auto enc = openSession (env, derivedPath ("enc_stream.onnx"));
            auto erbDec = openSession (env, probePath ("erb_dec_stream_probe.onnx"));
            auto dfDec = openSession (env, probePath ("df_dec_stream_probe.onnx"));

            // Sizes follow the tensor shapes: 1*3*32 = 96, 2*3*96 = 576 and 64*5*96 = 30720; the
            // hidden states start at zero, with two layers of 256 for each decoder.
            std::vector<float> erbWindow (96), specWindow (576), c0Window (30720);
            std::vector<float> hEnc (256), hErb (512), hDf (512);
            StepOutputs steps;

            for (int n = 0; n < features.frames; ++n)
            {
                slide (erbWindow, 1, 3, 32, &features.erb[std::size_t (n * 32)], 0);
                slide (specWindow, 2, 3, 96, &features.spec[std::size_t (n * 192)], 96);

                TensorMap encIn {
                    { "feat_erb", makeTensor ({ 1, 1, 3, 32 }, erbWindow) },
                    { "feat_spec", makeTensor ({ 1, 2, 3, 96 }, specWindow) },
                    { "h_enc", makeTensor ({ 1, 1, 256 }, hEnc) },
                };
                auto step = runSession (enc, encIn);
                // Each step's c0, 64 channels of 96 values, becomes the newest of the five frames
                // in the window.
                slide (c0Window, 64, 5, 96, step["c0"].data.data(), 96);

                // Reversal works on a copy so c0Window keeps its order for later steps; swapping
                // frame f with 4 - f for f = 0 and 1 in each channel's 480-float block mirrors
                // frames 0 and 4, and 1 and 3, leaving frame 2 in place.
                auto c0Seen = c0Window;
                if (options.reverseC0Window)
                    for (int c = 0; c < 64; ++c)
                        for (int f = 0; f < 2; ++f)
                            std::swap_ranges (c0Seen.begin() + (c * 480 + f * 96), c0Seen.begin() + (c * 480 + f * 96 + 96),
                                              c0Seen.begin() + (c * 480 + (4 - f) * 96));

                // Both decoders read the encoder outputs of this same step.
                TensorMap erbIn { { "emb", step["emb"] }, { "e3", step["e3"] }, { "e2", step["e2"] },
                                  { "e1", step["e1"] }, { "e0", step["e0"] }, { "h_erb", makeTensor ({ 2, 1, 256 }, hErb) } };
                auto erbOut = runSession (erbDec, erbIn);
                TensorMap dfIn { { "emb", step["emb"] }, { "c0_win", makeTensor ({ 1, 64, 5, 96 }, c0Seen) },
                                 { "h_df", makeTensor ({ 2, 1, 256 }, hDf) } };
                auto dfOut = runSession (dfDec, dfIn);

                // Without carrying, every step reads the zero states set up before the loop.
                if (options.carryStates)
                {
                    hEnc = step["h_enc_out"].data;
                    hErb = erbOut["h_erb_out"].data;
                    hDf = dfOut["h_df_out"].data;
                }
                step.insert (erbOut.begin(), erbOut.end());
                step.insert (dfOut.begin(), dfOut.end());
                steps.push_back (std::move (step));
            }
            return steps;
        }

        // One run with default options is shared by all ten parameterised cases, so the per-frame
        // networks run only once for the whole suite.
        const StepOutputs& carriedSteps()
        {
            static const StepOutputs steps = runStreaming (reference().features, {});
            return steps;
        }

        // One comparable output: its name in the per-frame networks, its name
        // and time axis in the official ones.
        struct Comparison
        {
            const char* streamed;
            const char* official;
            // Axis of the official tensor that indexes frames, passed to frameOf.
            int timeAxis;
            // Upper bound checked by the parameterised test; the control tests pass 0 and check
            // their own limits.
            float tolerance;
        };

        // Largest difference over all steps; step n answers for the official
        // frame n (both belong to frame n - 2 of the signal: lookahead 2).
        float worstDifference (const StepOutputs& steps, const Comparison& c)
        {
            // at throws if the official networks have no output of that name; a per-step size that
            // differs from the official frame gives infinity, so the check fails.
            const auto& official = reference().official.at (c.official);
            float worst = 0.0f;
            for (int n = 0; n < int (steps.size()); ++n)
                worst = std::max (worst, maxAbsDifference (steps[std::size_t (n)].at (c.streamed).data, frameOf (official, c.timeAxis, n)));
            return worst;
        }

        // Lets the test framework print a parameter by its per-frame output name.
        std::ostream& operator<< (std::ostream& os, const Comparison& c) { return os << c.streamed; }
    }

    class StreamingIdentity : public ::testing::TestWithParam<Comparison> {};

    TEST_P (StreamingIdentity, MatchesOfficialNetworkAtEveryFrame)
    {
        const auto& c = GetParam();
        const float worst = worstDifference (carriedSteps(), c);
        std::cout << "[ figure ] " << c.streamed << " max |diff| over " << frameCount << " frames: " << worst << "\n";
        RecordProperty ("max_abs_diff", std::to_string (worst));
        EXPECT_LE (worst, c.tolerance);
    }

    // The name generator turns each case into a test named after its per-frame output, such as e0
    // or coefs.
    INSTANTIATE_TEST_SUITE_P (PerFrameNetworks, StreamingIdentity, ::testing::Values (
        Comparison { "e0", "e0", 2, 1e-6f },
        Comparison { "e1", "e1", 2, 1e-6f },
        Comparison { "e2", "e2", 2, 1e-6f },
        Comparison { "e3", "e3", 2, 1e-6f },
        Comparison { "c0", "c0", 2, 1e-6f },
        Comparison { "emb_wide", "emb", 1, 1e-4f },   // the embedding as the decoders see it
        Comparison { "lsnr", "lsnr", 1, 1e-4f },
        Comparison { "m", "m", 2, 1e-4f },
        Comparison { "coefs", "coefs", 1, 1e-4f },
        Comparison { "c0_path", "c0_path", 2, 1e-4f }),   // deep-filter pathway before its ReLU
        [] (const auto& info) { return std::string (info.param.streamed); });

    // The comparison must be able to fail: the same run with a fault injected.
    TEST (StreamingIdentityControls, FailsWithoutCarriedStates)
    {
        // States left at zero for every step; m and coefs must then drift well above the 1e-4
        // identity tolerance.
        const auto steps = runStreaming (reference().features, { false, false });
        const float m = worstDifference (steps, { "m", "m", 2, 0 });
        const float coefs = worstDifference (steps, { "coefs", "coefs", 1, 0 });
        std::cout << "[ figure ] states not carried: m " << m << ", coefs " << coefs << "\n";
        EXPECT_GT (m, 1e-2f);
        EXPECT_GT (coefs, 1e-2f);
    }

    TEST (StreamingIdentityControls, FailsWithReversedC0Window)
    {
        // States carried but the c0 window mirrored, so only outputs that read the window should
        // move.
        const auto steps = runStreaming (reference().features, { true, true });
        const float path = worstDifference (steps, { "c0_path", "c0_path", 2, 0 });
        const float coefs = worstDifference (steps, { "coefs", "coefs", 1, 0 });
        const float m = worstDifference (steps, { "m", "m", 2, 0 });
        std::cout << "[ figure ] c0 window reversed: c0 pathway " << path << ", coefs " << coefs << ", m " << m << "\n";
        EXPECT_GT (path, 1e-2f);
        EXPECT_GT (coefs, 1e-4f);
        EXPECT_LE (m, 1e-4f);   // the ERB decoder does not read the window
    }
}
