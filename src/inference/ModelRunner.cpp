/*
 * Runs the three per-frame networks for one or more streams whose windows, hidden states and
 * outputs sit side by side, one fixed-size slice per stream, in flat buffers. attachSessions
 * creates the memory description, zeroes every stream and then binds tensors once over those
 * buffers, so each later run reads and writes them in place with no copies into the runtime. A run
 * slides the feature windows, runs the encoder, appends its newest c0 frame, runs both decoders,
 * checks that the outputs are finite and only then advances that stream's hidden states. Streams
 * of other runners on the same sessions are run by copying them into this runner's slots
 * (loadStream), running (runLoaded) and copying them back (storeStream).
 */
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
        // Drops the oldest frame of each channel and appends one new frame.
        void slide (float* window, int channels, int frames, int frameSize, const float* newest, int newestStride)
        {
            // Each channel's frames are contiguous, oldest first; e.g. frames 3 and frameSize 32
            // move 64 floats down by 32 and write the 32 new ones at offset 64.
            for (int c = 0; c < channels; ++c)
            {
                float* channel = window + c * frames * frameSize;
                // Source and destination overlap by all but one frame, so this must be memmove
                // rather than memcpy.
                std::memmove (channel, channel + frameSize, sizeof (float) * static_cast<std::size_t> ((frames - 1) * frameSize));
                std::memcpy (channel + (frames - 1) * frameSize, newest + c * newestStride, sizeof (float) * static_cast<std::size_t> (frameSize));
            }
        }
    }

    // streamCount is declared before every buffer, so each size below uses the clamped count;
    // streams 0 gives a one-stream runner.
    ModelRunner::ModelRunner (int streams)
        : streamCount (std::clamp (streams, 1, ModelSessions::maxStreams)),
          erbWindow ((std::size_t) (streamCount * erbWindowFloats)),
          specWindow ((std::size_t) (streamCount * specWindowFloats)),
          c0Window ((std::size_t) (streamCount * c0WindowFloats)),
          encState ((std::size_t) (streamCount * encStateFloats)),
          erbState ((std::size_t) (streamCount * decStateFloats)),
          dfState ((std::size_t) (streamCount * decStateFloats)),
          encStatePair ((std::size_t) (streamCount * encStateFloats)),
          erbStatePair ((std::size_t) (streamCount * decStateFloats)),
          dfStatePair ((std::size_t) (streamCount * decStateFloats)),
          embeddingOut ((std::size_t) (streamCount * hiddenSize)),
          c0Frame ((std::size_t) (streamCount * c0Channels * dfBins)),
          lsnr ((std::size_t) streamCount),
          gains ((std::size_t) (streamCount * erbBands)),
          coefs ((std::size_t) (streamCount * coefCount)),
          encStateOut ((std::size_t) (streamCount * encStateFloats)),
          erbStateOut ((std::size_t) (streamCount * decStateFloats)),
          dfStateOut ((std::size_t) (streamCount * decStateFloats))
    {
        // Each stream owns shape[1] × shape[3] floats of a skip buffer, the same stride the skip
        // lambda in bind uses as its offset.
        for (std::size_t i = 0; i < skips.size(); ++i)
            skips[i].assign (static_cast<std::size_t> (streamCount * skipShapes[i][1] * skipShapes[i][3]), 0.0f);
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

    // The order matters: bindTensors wraps memoryInfo and the buffers, so the memory description
    // must exist first, and resetState keeps states left from earlier sessions out of the new
    // ones.
    bool ModelRunner::attachSessions (std::shared_ptr<ModelSessions> newSessions)
    {
        // A failed attempt leaves no session at all, never the previous set.
        if (newSessions == nullptr)
        {
            // Dropping the old sessions means a runner whose attach failed cannot be run by
            // mistake on a stale set.
            sessions.reset();
            return false;
        }

        // Made only on the first successful attach and reused afterwards.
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
        for (int stream = 0; stream < streamCount; ++stream)
            resetStream (stream);
    }

    // Only the windows and carried states are zeroed; the pair and output buffers need no reset
    // because each run writes them before they are read.
    void ModelRunner::resetStream (int stream)
    {
        const auto zero = [stream] (std::vector<float>& buffer, int perStream) {
            std::fill_n (buffer.begin() + stream * perStream, perStream, 0.0f);
        };
        zero (erbWindow, erbWindowFloats);
        zero (specWindow, specWindowFloats);
        zero (c0Window, c0WindowFloats);
        zero (encState, encStateFloats);
        zero (erbState, decStateFloats);
        zero (dfState, decStateFloats);
    }

    void ModelRunner::bindTensors()
    {
        // One binding per stream for runs alone; batchBindings[b - 2] covers the first b streams
        // together. With 4 streams that gives 4 single bindings and 3 batch bindings (for 2, 3 and
        // 4); with 1 stream there are no batch bindings.
        singleBindings.resize ((std::size_t) streamCount);
        for (int s = 0; s < streamCount; ++s)
            bind (singleBindings[(std::size_t) s], s, 1);
        batchBindings.resize ((std::size_t) (streamCount - 1));
        for (int b = 2; b <= streamCount; ++b)
            bind (batchBindings[(std::size_t) (b - 2)], 0, b);
    }

    ModelRunner::Binding& ModelRunner::bindingFor (int firstStream, int batch)
    {
        // Batched runs always start at stream 0, so firstStream only selects among the single
        // bindings.
        return batch == 1 ? singleBindings[(std::size_t) firstStream] : batchBindings[(std::size_t) (batch - 2)];
    }

    void ModelRunner::bind (Binding& binding, int firstStream, int batch)
    {
        // Every tensor wraps a buffer of this runner, sized once in the
        // constructor, so the runtime reads and writes them in place. A run
        // of one stream reads its own hidden states; a run of both reads
        // them interleaved from the pair buffers.
        const auto& info = memoryInfo;
        const int64_t b = batch;
        const int s = firstStream;
        const auto tensor = [&info] (std::vector<float>& buffer, int offset, std::initializer_list<int64_t> shape) {
            std::size_t count = 1;
            for (auto d : shape)
                count *= (std::size_t) d;
            return Ort::Value::CreateTensor<float> (info, buffer.data() + offset, count, shape.begin(), shape.size());
        };
        const auto skip = [&] (int i) {
            const auto& shape = skipShapes[(std::size_t) i];
            return tensor (skips[(std::size_t) i], s * (int) (shape[1] * shape[3]), { b, shape[1], shape[2], shape[3] });
        };
        // A run alone reads its hidden state in place from the stream's own slice. A batched run
        // reads from the pair buffers at offset 0, which runBound fills by interleaving just
        // before the run.
        auto& encIn = batch == 1 ? encState : encStatePair;
        auto& erbIn = batch == 1 ? erbState : erbStatePair;
        auto& dfIn = batch == 1 ? dfState : dfStatePair;
        const int stateStream = batch == 1 ? s : 0;

        binding = {};
        binding.batch = batch;
        binding.firstStream = firstStream;

        // Inputs and outputs of stream s start at s times the per-stream size. For s 1 the ERB
        // window starts at erbWindowFloats, and a batch of b over it covers streams s to s + b −
        // 1.
        binding.encoderIn.push_back (tensor (erbWindow, s * erbWindowFloats, { b, 1, featureFrames, erbBands }));
        binding.encoderIn.push_back (tensor (specWindow, s * specWindowFloats, { b, 2, featureFrames, dfBins }));
        binding.encoderIn.push_back (tensor (encIn, stateStream * encStateFloats, { 1, b, hiddenSize }));

        for (int i = 0; i < 4; ++i)
            binding.encoderOut.push_back (skip (i));
        binding.encoderOut.push_back (tensor (embeddingOut, s * hiddenSize, { b, 1, hiddenSize }));
        binding.encoderOut.push_back (tensor (c0Frame, s * c0Channels * dfBins, { b, c0Channels, 1, dfBins }));
        binding.encoderOut.push_back (tensor (lsnr, s, { b, 1, 1 }));
        // State outputs always start at 0 in [layers, batch, 256] layout, so runBound reads row i
        // of the batch, not stream s.
        binding.encoderOut.push_back (tensor (encStateOut, 0, { 1, b, hiddenSize }));

        binding.erbIn.push_back (tensor (embeddingOut, s * hiddenSize, { b, 1, hiddenSize }));
        // The ERB decoder takes the skips in reverse order, e3 first; the tensors wrap the same
        // buffers the encoder writes.
        for (int i = 3; i >= 0; --i)
            binding.erbIn.push_back (skip (i));
        binding.erbIn.push_back (tensor (erbIn, stateStream * decStateFloats, { decoderLayers, b, hiddenSize }));

        binding.erbOut.push_back (tensor (gains, s * erbBands, { b, 1, 1, erbBands }));
        binding.erbOut.push_back (tensor (erbStateOut, 0, { decoderLayers, b, hiddenSize }));

        binding.dfIn.push_back (tensor (embeddingOut, s * hiddenSize, { b, 1, hiddenSize }));
        binding.dfIn.push_back (tensor (c0Window, s * c0WindowFloats, { b, c0Channels, dfOrder, dfBins }));
        binding.dfIn.push_back (tensor (dfIn, stateStream * decStateFloats, { decoderLayers, b, hiddenSize }));

        binding.dfOut.push_back (tensor (coefs, s * coefCount, { b, 1, dfBins, 2 * dfOrder }));
        binding.dfOut.push_back (tensor (dfStateOut, 0, { decoderLayers, b, hiddenSize }));
    }

    // The range check keeps a bad index from reaching singleBindings.
    bool ModelRunner::runStream (int stream, const StreamFrame& frame)
    {
        if (stream < 0 || stream >= streamCount)
            throw Ort::Exception ("no such stream", ORT_INVALID_ARGUMENT);
        bool succeeded = false;
        run (bindingFor (stream, 1), &frame, &succeeded);
        return succeeded;
    }

    // The array of two flags is copied through a plain bool array because run writes results
    // through a pointer.
    void ModelRunner::runBothStreams (const std::array<StreamFrame, 2>& frames, std::array<bool, 2>& succeeded)
    {
        if (streamCount < 2)
            throw Ort::Exception ("a single-stream runner cannot run two streams", ORT_INVALID_ARGUMENT);
        bool results[2] {};
        run (bindingFor (0, 2), frames.data(), results);
        succeeded = { results[0], results[1] };
    }

    // The runner may carry more streams than the sessions have graphs for, so the batch size is
    // checked against the sessions too.
    void ModelRunner::runFirstStreams (int count, const StreamFrame* frames, bool* succeeded)
    {
        if (count < 1 || count > streamCount)
            throw Ort::Exception ("more streams than the runner carries", ORT_INVALID_ARGUMENT);
        if (sessions == nullptr || ! sessions->hasStreamCount (count))
            throw Ort::Exception ("no sessions for that many streams", ORT_FAIL);
        run (bindingFor (0, count), frames, succeeded);
    }

    // A member must be a different runner on the very same sessions, with a stream inside that
    // runner's range; loading from this runner itself would overwrite the slot being read.
    void ModelRunner::checkMember (const StreamOf& member) const
    {
        if (member.runner == nullptr || member.runner->sessions != sessions || member.runner == this
            || member.stream < 0 || member.stream >= member.runner->streamCount)
            throw Ort::Exception ("runners on different sessions cannot run together", ORT_INVALID_ARGUMENT);
    }

    // Every member is checked before anything is copied, so a bad member throws with nothing
    // changed. If runLoaded throws, storeStream is never reached and the members' runners have
    // only been read.
    void ModelRunner::runRunners (const StreamOf* members, int count, const StreamFrame* frames, bool* succeeded)
    {
        if (count < 1 || count > streamCount)
            throw Ort::Exception ("more streams than the runner carries", ORT_INVALID_ARGUMENT);
        for (int i = 0; i < count; ++i)
            checkMember (members[i]);
        for (int i = 0; i < count; ++i)
            loadStream (i, members[i], frames[i]);
        runLoaded (count, succeeded);
        for (int i = 0; i < count; ++i)
            storeStream (i, members[i], frames[i], succeeded[i]);
    }

    // copyStream with the shift leaves the last c0 frame of the slot to be written by runLoaded.
    // slideFeatures then advances this runner's copy of the feature windows, never the member's
    // own.
    void ModelRunner::loadStream (int slot, const StreamOf& member, const StreamFrame& frame)
    {
        if (slot < 0 || slot >= streamCount)
            throw Ort::Exception ("more streams than the runner carries", ORT_INVALID_ARGUMENT);
        checkMember (member);
        // The c0 window comes in already moved on by one frame (one copy
        // instead of a copy and a shift); the run then only appends.
        copyStream (*member.runner, member.stream, *this, slot, true);
        slideFeatures (slot, frame);
    }

    // No feature slide here, since loadStream already did it, and c0Preshifted makes runBound
    // write the newest c0 frame without shifting again.
    void ModelRunner::runLoaded (int count, bool* succeeded)
    {
        if (count < 1 || count > streamCount)
            throw Ort::Exception ("more streams than the runner carries", ORT_INVALID_ARGUMENT);
        if (sessions == nullptr || ! sessions->hasStreamCount (count))
            throw Ort::Exception ("no sessions for that many streams", ORT_FAIL);
        runBound (bindingFor (0, count), true, succeeded);
    }

    // The windows and states are copied back even on failure. runBound has not advanced a failed
    // stream's hidden states, so the member ends as runStream would leave it: windows advanced,
    // states unchanged, outputs unwritten.
    void ModelRunner::storeStream (int slot, const StreamOf& member, const StreamFrame& frame, bool succeeded)
    {
        copyStream (*this, slot, *member.runner, member.stream);
        if (succeeded)
        {
            std::copy_n (gains.data() + slot * erbBands, erbBands, frame.gainsOut);
            std::copy_n (coefs.data() + slot * coefCount, coefCount, frame.coefsOut);
        }
    }

    // Both runners take part through their stream 0 only.
    void ModelRunner::runTwoRunners (ModelRunner& first, ModelRunner& second,
                                     const std::array<StreamFrame, 2>& frames, std::array<bool, 2>& succeeded)
    {
        if (&first == &second)
            throw Ort::Exception ("a runner cannot run beside itself", ORT_INVALID_ARGUMENT);
        const StreamOf members[2] { { &first, 0 }, { &second, 0 } };
        bool results[2] {};
        runRunners (members, 2, frames.data(), results);
        succeeded = { results[0], results[1] };
    }

    // Copies windows, carried states, embedding and local SNR. Gains and coefficients are not
    // copied: storeStream writes them straight to the frame's outputs.
    void ModelRunner::copyStream (const ModelRunner& from, int fromStream, ModelRunner& to, int toStream, bool shiftC0)
    {
        const auto copy = [&] (const std::vector<float>& source, std::vector<float>& target, int perStream) {
            std::copy_n (source.begin() + fromStream * perStream, perStream, target.begin() + toStream * perStream);
        };
        copy (from.erbWindow, to.erbWindow, erbWindowFloats);
        copy (from.specWindow, to.specWindow, specWindowFloats);
        if (shiftC0)
        {
            // Frames 1 … 4 of every channel become frames 0 … 3.
            const float* source = from.c0Window.data() + fromStream * c0WindowFloats;
            // With the c0 window of 5 frames noted in the header, each channel copies 4 × 96
            // floats from offset (c·5 + 1)·96 to c·5·96.
            float* target = to.c0Window.data() + toStream * c0WindowFloats;
            for (int c = 0; c < c0Channels; ++c)
                std::copy_n (source + (c * dfOrder + 1) * dfBins, (dfOrder - 1) * dfBins, target + c * dfOrder * dfBins);
        }
        else
        {
            copy (from.c0Window, to.c0Window, c0WindowFloats);
        }
        copy (from.encState, to.encState, encStateFloats);
        copy (from.erbState, to.erbState, decStateFloats);
        copy (from.dfState, to.dfState, decStateFloats);
        copy (from.embeddingOut, to.embeddingOut, hiddenSize);
        copy (from.lsnr, to.lsnr, 1);
    }

    namespace
    {
        // Layer l of a stream's [layers, 1, 256] state <-> row (l, stream) of
        // a [layers, batch, 256] state.
        void interleave (const float* own, float* pair, int layers, int stream, int batch)
        {
            // Row (l, stream) starts at (l·batch + stream)·256; for batch 3, stream 1 and layer 1
            // that is 4·256 = 1024.
            for (int l = 0; l < layers; ++l)
                std::copy_n (own + l * hiddenSize, hiddenSize, pair + (l * batch + stream) * hiddenSize);
        }

        void deinterleave (const float* pair, float* own, int layers, int stream, int batch)
        {
            for (int l = 0; l < layers; ++l)
                std::copy_n (pair + (l * batch + stream) * hiddenSize, hiddenSize, own + l * hiddenSize);
        }

        // Checks only the rows of this stream, so one stream's non-finite state does not fail the
        // others in the batch.
        bool stateFinite (const float* pair, int layers, int stream, int batch)
        {
            for (int l = 0; l < layers; ++l)
                if (! pipeline::allFinite (pair + (l * batch + stream) * hiddenSize, (std::size_t) hiddenSize))
                    return false;
            return true;
        }
    }

    // The ERB window has one channel, so the stride is unused (0). The spectral window has two
    // channels taken dfBins apart from complexFeatures, 2 × 96 = 192 floats.
    void ModelRunner::slideFeatures (int s, const StreamFrame& frame)
    {
        slide (erbWindow.data() + s * erbWindowFloats, 1, featureFrames, erbBands, frame.erbFeatures, 0);
        slide (specWindow.data() + s * specWindowFloats, 2, featureFrames, dfBins, frame.complexFeatures, dfBins);
    }

    // Used by runs of this runner's own streams. Features are slid here before the run, and
    // outputs are copied out only for streams that passed the finiteness check.
    void ModelRunner::run (Binding& binding, const StreamFrame* frames, bool* succeeded)
    {
        if (sessions == nullptr)
            throw Ort::Exception ("no sessions to run on", ORT_FAIL);
        for (int i = 0; i < binding.batch; ++i)
            slideFeatures (binding.firstStream + i, frames[i]);
        runBound (binding, false, succeeded);
        for (int i = 0; i < binding.batch; ++i)
        {
            if (! succeeded[i])
                continue;
            const int s = binding.firstStream + i;
            std::copy_n (gains.data() + s * erbBands, erbBands, frames[i].gainsOut);
            std::copy_n (coefs.data() + s * coefCount, coefCount, frames[i].coefsOut);
        }
    }

    void ModelRunner::runBound (Binding& binding, bool c0Preshifted, bool* succeeded)
    {
        const Ort::RunOptions noOptions { nullptr };
        const int batch = binding.batch;
        const int first = binding.firstStream;

        // A run alone binds the state slices directly; only batches need the states gathered into
        // [layers, batch, 256] order first.
        if (batch > 1)
            for (int i = 0; i < batch; ++i)
            {
                const int s = first + i;
                interleave (encState.data() + s * encStateFloats, encStatePair.data(), 1, i, batch);
                interleave (erbState.data() + s * decStateFloats, erbStatePair.data(), decoderLayers, i, batch);
                interleave (dfState.data() + s * decStateFloats, dfStatePair.data(), decoderLayers, i, batch);
            }

        sessions->encoder (batch).Run (noOptions, encoderInputs.data(), binding.encoderIn.data(), binding.encoderIn.size(),
                                       encoderOutputs.data(), binding.encoderOut.data(), binding.encoderOut.size());

        // This must come between the encoder and the deep-filter decoder, because that decoder
        // reads the c0 window including the frame the encoder just produced. When preshifted, only
        // the last frame slot (dfOrder − 1) of each channel is written.
        for (int i = 0; i < batch; ++i)
        {
            const int s = first + i;
            float* window = c0Window.data() + s * c0WindowFloats;
            const float* newest = c0Frame.data() + s * c0Channels * dfBins;
            if (c0Preshifted)
                for (int c = 0; c < c0Channels; ++c)
                    std::memcpy (window + (c * dfOrder + dfOrder - 1) * dfBins, newest + c * dfBins, sizeof (float) * (std::size_t) dfBins);
            else
                slide (window, c0Channels, dfOrder, dfBins, newest, dfBins);
        }

        sessions->erbDecoder (batch).Run (noOptions, erbDecoderInputs.data(), binding.erbIn.data(), binding.erbIn.size(),
                                          erbDecoderOutputs.data(), binding.erbOut.data(), binding.erbOut.size());
        sessions->dfDecoder (batch).Run (noOptions, dfDecoderInputs.data(), binding.dfIn.data(), binding.dfIn.size(),
                                         dfDecoderOutputs.data(), binding.dfOut.data(), binding.dfOut.size());

        // A failed stream still has its windows advanced; only its hidden states and outputs are
        // held back.
        for (int i = 0; i < batch; ++i)
        {
            const int s = first + i;
            // A NaN or an infinity in a hidden state would be carried into
            // every later frame; the caller starts that stream afresh instead.
            succeeded[i] = stateFinite (encStateOut.data(), 1, i, batch)
                        && stateFinite (erbStateOut.data(), decoderLayers, i, batch)
                        && stateFinite (dfStateOut.data(), decoderLayers, i, batch)
                        && pipeline::allFinite (gains.data() + s * erbBands, (std::size_t) erbBands)
                        && pipeline::allFinite (coefs.data() + s * coefCount, (std::size_t) coefCount);
            if (! succeeded[i])
                continue;

            // The states advance only once all three networks have answered.
            deinterleave (encStateOut.data(), encState.data() + s * encStateFloats, 1, i, batch);
            deinterleave (erbStateOut.data(), erbState.data() + s * decStateFloats, decoderLayers, i, batch);
            deinterleave (dfStateOut.data(), dfState.data() + s * decStateFloats, decoderLayers, i, batch);
        }
    }
}
