/*
 * Drives the three streaming networks one frame at a time, with runtime options chosen per
 * variant. The constructor creates the sessions and sizes every window and state buffer. Unless
 * outputs are runtime-allocated, it also wraps each buffer once as a tensor, and in ioBinding mode
 * binds those tensors per session. run slides the newest erb and spec frames into their windows,
 * runs the encoder, ERB decoder and DF decoder through the mode's path, then copies the new
 * recurrent states back into the input states and hands out gains and coefficients. The decoders
 * read the encoder's embedding and skip outputs, so the encoder must run first.
 */
#include "StepVariants.h"

#include "inference/StreamingContract.h"

#include <algorithm>
#include <cstring>

namespace brevonix::bench
{
    using namespace inference::contract;

    namespace
    {
        // The tensor refers to buffer's memory, so the buffer must outlive the Value and must not
        // be resized afterwards. shape is only read while the tensor is created.
        Ort::Value wrap (const Ort::MemoryInfo& info, std::vector<float>& buffer, std::vector<int64_t> shape)
        {
            return Ort::Value::CreateTensor<float> (info, buffer.data(), buffer.size(), shape.data(), shape.size());
        }

        // Each channel keeps frames frames of frameSize floats, oldest first. The oldest frame is
        // dropped and newest is appended; newestStride is the distance between channels in newest.
        // For erb, 64 floats move down and the new 32 go to offset 64.
        void slide (float* window, int channels, int frames, int frameSize, const float* newest, int newestStride)
        {
            for (int c = 0; c < channels; ++c)
            {
                float* channel = window + c * frames * frameSize;
                std::memmove (channel, channel + frameSize, sizeof (float) * std::size_t ((frames - 1) * frameSize));
                std::memcpy (channel + (frames - 1) * frameSize, newest + c * newestStride, sizeof (float) * std::size_t (frameSize));
            }
        }

        // Names and values are bound by position, so the order of each name list must match its
        // value vector.
        template <typename Names>
        void bind (Ort::IoBinding& binding, const Names& inNames, std::vector<Ort::Value>& in, const std::vector<const char*>& outNames, std::vector<Ort::Value>& out)
        {
            for (std::size_t i = 0; i < in.size(); ++i)
                binding.BindInput (inNames[i], in[i]);
            for (std::size_t i = 0; i < out.size(); ++i)
                binding.BindOutput (outNames[i], out[i]);
        }
    }

    VariantStep::VariantStep (const Ort::Env& env, const std::string& dir, const StepVariant& variant)
        : mode (variant.mode),
          erbWin (erbWindowFloats), specWin (specWindowFloats), c0Win (c0WindowFloats),
          hEnc (256), hErb (512), hDf (512), emb (256), c0 (64 * 96), lsnr (1),
          hEncOut (256), hErbOut (512), hDfOut (512), m (32), coefsBuf (960)
    {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads (1);
        options.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_ALL);
        if (variant.tune)
            variant.tune (options);
        enc = Ort::Session (env, (dir + "/enc_stream.onnx").c_str(), options);
        erbDec = Ort::Session (env, (dir + "/erb_dec_stream.onnx").c_str(), options);
        dfDec = Ort::Session (env, (dir + "/df_dec_stream.onnx").c_str(), options);
        info = Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault);

        for (const auto& shape : skipShapes)
            skips.emplace_back (std::size_t (shape[1] * shape[3]));
        // Runtime-allocated mode stops here, because runAllocated wraps its inputs afresh on every
        // call.
        if (mode == OutputMode::runtimeAllocated)
            return;

        encIn.push_back (wrap (info, erbWin, { 1, 1, 3, 32 }));
        encIn.push_back (wrap (info, specWin, { 1, 2, 3, 96 }));
        encIn.push_back (wrap (info, hEnc, { 1, 1, 256 }));
        // The encoder's first four outputs are written into the skip buffers, each shaped as
        // skipShapes gives it.
        for (std::size_t i = 0; i < 4; ++i)
            encOut.push_back (wrap (info, skips[i], { skipShapes[i].begin(), skipShapes[i].end() }));
        encOut.push_back (wrap (info, emb, { 1, 1, 256 }));
        encOut.push_back (wrap (info, c0, { 1, 64, 1, 96 }));
        encOut.push_back (wrap (info, lsnr, { 1, 1, 1 }));
        encOut.push_back (wrap (info, hEncOut, { 1, 1, 256 }));
        // The ERB decoder reads emb and the skips from the same buffers the encoder writes, taking
        // the skips from index 3 down to 0 as runAllocated does.
        erbIn.push_back (wrap (info, emb, { 1, 1, 256 }));
        for (int i = 3; i >= 0; --i)
            erbIn.push_back (wrap (info, skips[std::size_t (i)], { skipShapes[std::size_t (i)].begin(), skipShapes[std::size_t (i)].end() }));
        erbIn.push_back (wrap (info, hErb, { 2, 1, 256 }));
        erbOut.push_back (wrap (info, m, { 1, 1, 1, 32 }));
        erbOut.push_back (wrap (info, hErbOut, { 2, 1, 256 }));
        dfIn.push_back (wrap (info, emb, { 1, 1, 256 }));
        // The DF decoder reads c0Win, the last five c0 frames, rather than c0 itself. c0 is slid
        // into that window between the encoder and the DF decoder.
        dfIn.push_back (wrap (info, c0Win, { 1, 64, 5, 96 }));
        dfIn.push_back (wrap (info, hDf, { 2, 1, 256 }));
        // The coefficient shape 1 x 1 x 96 x 10 covers exactly the 960 floats of coefsBuf.
        dfOut.push_back (wrap (info, coefsBuf, { 1, 1, 96, 10 }));
        dfOut.push_back (wrap (info, hDfOut, { 2, 1, 256 }));

        // The bindings hold the same Values as the vectors above, so Run with a binding reads and
        // writes the same member buffers.
        if (mode == OutputMode::ioBinding)
        {
            encBinding = Ort::IoBinding (enc);
            erbBinding = Ort::IoBinding (erbDec);
            dfBinding = Ort::IoBinding (dfDec);
            bind (encBinding, encoderInputs, encIn, { encoderOutputs.begin(), encoderOutputs.end() }, encOut);
            bind (erbBinding, erbDecoderInputs, erbIn, { erbDecoderOutputs.begin(), erbDecoderOutputs.end() }, erbOut);
            bind (dfBinding, dfDecoderInputs, dfIn, { dfDecoderOutputs.begin(), dfDecoderOutputs.end() }, dfOut);
        }
    }

    void VariantStep::run (const float* erb, const float* spec, float* gains, float* coefs)
    {
        // erb has a single channel, so its stride is unused (0). Spec channel 1 follows channel 0
        // within the frame, hence the stride of 96.
        slide (erbWin.data(), 1, 3, 32, erb, 0);
        slide (specWin.data(), 2, 3, 96, spec, 96);
        switch (mode)
        {
            case OutputMode::runtimeAllocated: runAllocated(); break;
            case OutputMode::prebound:         runPrebound(); break;
            case OutputMode::ioBinding:        runBound(); break;
        }
        // New states are copied in only after all three networks have run, so every network reads
        // the previous frame's state during this step.
        std::copy (hEncOut.begin(), hEncOut.end(), hEnc.begin());
        std::copy (hErbOut.begin(), hErbOut.end(), hErb.begin());
        std::copy (hDfOut.begin(), hDfOut.end(), hDf.begin());
        std::copy (m.begin(), m.end(), gains);
        std::copy (coefsBuf.begin(), coefsBuf.end(), coefs);
    }

    void VariantStep::runAllocated()
    {
        const Ort::RunOptions none { nullptr };
        Ort::Value in[] { wrap (info, erbWin, { 1, 1, 3, 32 }), wrap (info, specWin, { 1, 2, 3, 96 }), wrap (info, hEnc, { 1, 1, 256 }) };
        // Outputs come back in encoderOutputs order: indexes 0 to 3 are the skips, 4 is emb, 5 is
        // c0 and 7 is the encoder state, matching encOut above.
        auto out = enc.Run (none, encoderInputs.data(), in, 3, encoderOutputs.data(), encoderOutputs.size());
        std::copy_n (out[7].GetTensorData<float>(), 256, hEncOut.begin());
        std::copy_n (out[4].GetTensorData<float>(), 256, emb.begin());
        slide (c0Win.data(), 64, 5, 96, out[5].GetTensorData<float>(), 96);

        // Fresh skip copies every run, shaped as the encoder reported them.
        std::vector<std::vector<float>> copies;
        std::vector<std::vector<int64_t>> shapes;
        for (std::size_t i = 0; i < 4; ++i)
        {
            const auto shapeInfo = out[i].GetTensorTypeAndShapeInfo();
            const float* data = out[i].GetTensorData<float>();
            copies.emplace_back (data, data + shapeInfo.GetElementCount());
            shapes.push_back (shapeInfo.GetShape());
        }
        Ort::Value erbInputs[] { wrap (info, emb, { 1, 1, 256 }), wrap (info, copies[3], shapes[3]), wrap (info, copies[2], shapes[2]),
                                 wrap (info, copies[1], shapes[1]), wrap (info, copies[0], shapes[0]), wrap (info, hErb, { 2, 1, 256 }) };
        // Two outputs are requested: index 0 holds the 32 gains and index 1 the 512-float state.
        auto erbOutputs = erbDec.Run (none, erbDecoderInputs.data(), erbInputs, 6, erbDecoderOutputs.data(), 2);
        std::copy_n (erbOutputs[1].GetTensorData<float>(), 512, hErbOut.begin());
        std::copy_n (erbOutputs[0].GetTensorData<float>(), 32, m.begin());

        Ort::Value dfInputs[] { wrap (info, emb, { 1, 1, 256 }), wrap (info, c0Win, { 1, 64, 5, 96 }), wrap (info, hDf, { 2, 1, 256 }) };
        auto dfOutputs = dfDec.Run (none, dfDecoderInputs.data(), dfInputs, 3, dfDecoderOutputs.data(), 2);
        std::copy_n (dfOutputs[1].GetTensorData<float>(), 512, hDfOut.begin());
        std::copy_n (dfOutputs[0].GetTensorData<float>(), 960, coefsBuf.begin());
    }

    // The runtime writes straight into the prebound member buffers. The only work between networks
    // is sliding the fresh c0 into its window, which has to follow the encoder and precede the DF
    // decoder.
    void VariantStep::runPrebound()
    {
        const Ort::RunOptions none { nullptr };
        enc.Run (none, encoderInputs.data(), encIn.data(), encIn.size(), encoderOutputs.data(), encOut.data(), encOut.size());
        slide (c0Win.data(), 64, 5, 96, c0.data(), 96);
        erbDec.Run (none, erbDecoderInputs.data(), erbIn.data(), erbIn.size(), erbDecoderOutputs.data(), erbOut.data(), erbOut.size());
        dfDec.Run (none, dfDecoderInputs.data(), dfIn.data(), dfIn.size(), dfDecoderOutputs.data(), dfOut.data(), dfOut.size());
    }

    // Same order as runPrebound, but inputs and outputs come from the IoBindings built in the
    // constructor.
    void VariantStep::runBound()
    {
        const Ort::RunOptions none { nullptr };
        enc.Run (none, encBinding);
        slide (c0Win.data(), 64, 5, 96, c0.data(), 96);
        erbDec.Run (none, erbBinding);
        dfDec.Run (none, dfBinding);
    }
}
