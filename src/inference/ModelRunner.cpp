#include "ModelRunner.h"
#include "pipeline/AllFinite.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace brevonix::inference
{
    using namespace contract;

    namespace
    {
        Ort::Value wrap (const Ort::MemoryInfo& info, std::vector<float>& buffer, std::initializer_list<int64_t> shape)
        {
            return Ort::Value::CreateTensor<float> (info, buffer.data(), buffer.size(), shape.begin(), shape.size());
        }

        // Drops the oldest frame of each channel and appends one new frame.
        void slide (float* window, int channels, int frames, int frameSize, const float* newest, int newestStride)
        {
            for (int c = 0; c < channels; ++c)
            {
                float* channel = window + c * frames * frameSize;
                std::memmove (channel, channel + frameSize, sizeof (float) * static_cast<std::size_t> ((frames - 1) * frameSize));
                std::memcpy (channel + (frames - 1) * frameSize, newest + c * newestStride, sizeof (float) * static_cast<std::size_t> (frameSize));
            }
        }
    }

    ModelRunner::ModelRunner()
        : erbWindow (erbWindowFloats),
          specWindow (specWindowFloats),
          c0Window (c0WindowFloats),
          encState (encStateFloats),
          erbState (decStateFloats),
          dfState (decStateFloats),
          embeddingCopy (hiddenSize),
          c0Frame (c0Channels * dfBins),
          encStateOut (encStateFloats),
          erbStateOut (decStateFloats),
          dfStateOut (decStateFloats),
          gains (erbBands),
          coefs (coefCount)
    {
        for (std::size_t i = 0; i < skips.size(); ++i)
            skips[i].assign (static_cast<std::size_t> (skipShapes[i][1] * skipShapes[i][3]), 0.0f);
    }

    ModelRunner::~ModelRunner() = default;

    bool ModelRunner::createSessions (const Ort::Env& environment,
                                      const ORTCHAR_T* encPath, const ORTCHAR_T* erbDecPath, const ORTCHAR_T* dfDecPath)
    {
        return attachSessions (ModelSessions::open (environment, encPath, erbDecPath, dfDecPath));
    }

    bool ModelRunner::createSessions (const Ort::Env& environment, ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec)
    {
        return attachSessions (ModelSessions::open (environment, enc, erbDec, dfDec));
    }

    bool ModelRunner::attachSessions (std::shared_ptr<ModelSessions> newSessions)
    {
        // A failed attempt leaves no session at all, never the previous set.
        if (newSessions == nullptr)
        {
            sessions.reset();
            return false;
        }

        if (! memoryInfo)
            memoryInfo = Ort::MemoryInfo::CreateCpu (OrtArenaAllocator, OrtMemTypeDefault);
        sessions = std::move (newSessions);
        resetState();
        bindTensors();
        return true;
    }

    bool ModelRunner::hasSessions() const noexcept
    {
        return sessions != nullptr;
    }

    void ModelRunner::resetState()
    {
        for (auto* buffer : { &erbWindow, &specWindow, &c0Window, &encState, &erbState, &dfState })
            std::fill (buffer->begin(), buffer->end(), 0.0f);
    }

    void ModelRunner::bindTensors()
    {
        // Every tensor wraps a buffer of this runner, sized once in the
        // constructor, so the runtime reads and writes them in place.
        const auto& info = memoryInfo;
        const int64_t c = c0Channels;

        encoderIn.clear();
        encoderIn.push_back (wrap (info, erbWindow, { 1, 1, featureFrames, erbBands }));
        encoderIn.push_back (wrap (info, specWindow, { 1, 2, featureFrames, dfBins }));
        encoderIn.push_back (wrap (info, encState, { 1, 1, hiddenSize }));

        encoderOut.clear();
        for (std::size_t i = 0; i < skips.size(); ++i)
            encoderOut.push_back (Ort::Value::CreateTensor<float> (info, skips[i].data(), skips[i].size(), skipShapes[i].data(), skipShapes[i].size()));
        encoderOut.push_back (wrap (info, embeddingCopy, { 1, 1, hiddenSize }));
        encoderOut.push_back (wrap (info, c0Frame, { 1, c, 1, dfBins }));
        encoderOut.push_back (Ort::Value::CreateTensor<float> (info, lsnr.data(), lsnr.size(), std::array<int64_t, 3> { 1, 1, 1 }.data(), 3));
        encoderOut.push_back (wrap (info, encStateOut, { 1, 1, hiddenSize }));

        erbIn.clear();
        erbIn.push_back (wrap (info, embeddingCopy, { 1, 1, hiddenSize }));
        for (int i = 3; i >= 0; --i)
            erbIn.push_back (Ort::Value::CreateTensor<float> (info, skips[static_cast<std::size_t> (i)].data(), skips[static_cast<std::size_t> (i)].size(),
                                                              skipShapes[static_cast<std::size_t> (i)].data(), skipShapes[static_cast<std::size_t> (i)].size()));
        erbIn.push_back (wrap (info, erbState, { decoderLayers, 1, hiddenSize }));

        erbOut.clear();
        erbOut.push_back (wrap (info, gains, { 1, 1, 1, erbBands }));
        erbOut.push_back (wrap (info, erbStateOut, { decoderLayers, 1, hiddenSize }));

        dfIn.clear();
        dfIn.push_back (wrap (info, embeddingCopy, { 1, 1, hiddenSize }));
        dfIn.push_back (wrap (info, c0Window, { 1, c, dfOrder, dfBins }));
        dfIn.push_back (wrap (info, dfState, { decoderLayers, 1, hiddenSize }));

        dfOut.clear();
        dfOut.push_back (wrap (info, coefs, { 1, 1, dfBins, 2 * dfOrder }));
        dfOut.push_back (wrap (info, dfStateOut, { decoderLayers, 1, hiddenSize }));
    }

    bool ModelRunner::runNetworks (const float* erbFeatures, const float* complexFeatures, float* gainsOut, float* coefsOut)
    {
        if (sessions == nullptr)
            throw Ort::Exception ("no sessions to run on", ORT_FAIL);
        const Ort::RunOptions noOptions { nullptr };

        slide (erbWindow.data(), 1, featureFrames, erbBands, erbFeatures, 0);
        slide (specWindow.data(), 2, featureFrames, dfBins, complexFeatures, dfBins);

        sessions->encoder().Run (noOptions, encoderInputs.data(), encoderIn.data(), encoderIn.size(),
                                 encoderOutputs.data(), encoderOut.data(), encoderOut.size());

        slide (c0Window.data(), c0Channels, dfOrder, dfBins, c0Frame.data(), dfBins);

        sessions->erbDecoder().Run (noOptions, erbDecoderInputs.data(), erbIn.data(), erbIn.size(),
                                    erbDecoderOutputs.data(), erbOut.data(), erbOut.size());
        sessions->dfDecoder().Run (noOptions, dfDecoderInputs.data(), dfIn.data(), dfIn.size(),
                                   dfDecoderOutputs.data(), dfOut.data(), dfOut.size());

        // A NaN or an infinity in a hidden state would be carried into every
        // later frame; the caller starts afresh instead.
        for (const auto* produced : { &encStateOut, &erbStateOut, &dfStateOut, &gains, &coefs })
            if (! pipeline::allFinite (produced->data(), produced->size()))
                return false;

        // The states advance only once all three networks have answered.
        std::copy (encStateOut.begin(), encStateOut.end(), encState.begin());
        std::copy (erbStateOut.begin(), erbStateOut.end(), erbState.begin());
        std::copy (dfStateOut.begin(), dfStateOut.end(), dfState.begin());
        std::copy (gains.begin(), gains.end(), gainsOut);
        std::copy (coefs.begin(), coefs.end(), coefsOut);
        return true;
    }
}
