/*
 * Opens the encoder, ERB-gain decoder and deep-filter decoder as three ONNX Runtime sessions, from
 * file paths or from bytes in memory. Both open overloads pack their three sources and sizes into
 * arrays and hand them to openFrom. openFrom builds the sessions with common options, then checks
 * each session's input and output names, in order, against the contract's lists. Only a set that
 * passes is marked ready, counted in a process-wide tally and returned; a null source, a runtime
 * exception or a name mismatch yields null.
 */
#include "ModelSessions.h"
#include "StreamingContract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <exception>

namespace brevonix::inference
{
    using namespace contract;

    namespace
    {
        // Counts only successful opens. Relaxed ordering is enough because setsOpened reads it as
        // a plain tally and no other data depends on it.
        std::atomic<std::int64_t> openedSets { 0 };

        template <std::size_t N>
        bool namesMatch (const Ort::Session& session, bool inputs, const std::array<const char*, N>& expected)
        {
            Ort::AllocatorWithDefaultOptions allocator;
            // The count must equal N exactly, so a model with an extra or a missing input or
            // output is rejected before any name is read.
            if ((inputs ? session.GetInputCount() : session.GetOutputCount()) != N)
                return false;
            for (std::size_t i = 0; i < N; ++i)
            {
                // Names are compared by position, so the right names in another order also fail.
                const auto name = inputs ? session.GetInputNameAllocated (i, allocator)
                                         : session.GetOutputNameAllocated (i, allocator);
                if (std::strcmp (name.get(), expected[i]) != 0)
                    return false;
            }
            return true;
        }
    }

    std::shared_ptr<ModelSessions> ModelSessions::open (const Ort::Env& environment,
                                                        const ORTCHAR_T* encPath, const ORTCHAR_T* erbDecPath, const ORTCHAR_T* dfDecPath) noexcept
    {
        const void* sources[3] { encPath, erbDecPath, dfDecPath };
        // These zero sizes are never read, because the path overload passes fromMemory as false.
        const std::size_t sizes[3] {};
        return openFrom (environment, sources, sizes, false);
    }

    std::shared_ptr<ModelSessions> ModelSessions::open (const Ort::Env& environment, ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept
    {
        const void* sources[3] { enc.data, erbDec.data, dfDec.data };
        const std::size_t sizes[3] { enc.size, erbDec.size, dfDec.size };
        return openFrom (environment, sources, sizes, true);
    }

    std::int64_t ModelSessions::setsOpened() noexcept
    {
        return openedSets.load (std::memory_order_relaxed);
    }

    std::shared_ptr<ModelSessions> ModelSessions::openFrom (const Ort::Env& environment, const void* const sources[3],
                                                            const std::size_t sizes[3], bool fromMemory) noexcept
    {
        try
        {
            // A null path or byte pointer for any of the three networks rejects the whole set
            // before any session is created.
            for (int i = 0; i < 3; ++i)
                if (sources[i] == nullptr)
                    return nullptr;

            Ort::SessionOptions options;
            options.SetIntraOpNumThreads (1);
            options.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_ALL);
            // A session's arena is one allocator behind one lock, and these
            // sessions are run by every instance, from any host thread at
            // once: the runtime's per-run memory comes from the C heap
            // instead, whose arenas are per thread.
            options.DisableCpuMemArena();

            // Not make_shared: the weights go as soon as the last user lets
            // go, even while a cache still watches the set.
            std::shared_ptr<ModelSessions> sessions (new ModelSessions());
            Ort::Session* slots[3] { &sessions->encoderSession, &sessions->erbDecoderSession, &sessions->dfDecoderSession };
            // If a session constructor throws, the catch below returns null, and the shared
            // pointer frees the sessions already built.
            for (std::size_t i = 0; i < 3; ++i)
                *slots[i] = fromMemory ? Ort::Session (environment, sources[i], sizes[i], options)
                                       : Ort::Session (environment, static_cast<const ORTCHAR_T*> (sources[i]), options);

            // A model that does not follow the tensor contract counts as rejected.
            auto& s = *sessions;
            if (! (namesMatch (s.encoderSession, true, encoderInputs) && namesMatch (s.encoderSession, false, encoderOutputs)
                   && namesMatch (s.erbDecoderSession, true, erbDecoderInputs) && namesMatch (s.erbDecoderSession, false, erbDecoderOutputs)
                   && namesMatch (s.dfDecoderSession, true, dfDecoderInputs) && namesMatch (s.dfDecoderSession, false, dfDecoderOutputs)))
                return nullptr;
            // ready is set only after every name check has passed, so hasStreamCount can be true
            // only on a set returned from here.
            s.ready = true;
            openedSets.fetch_add (1, std::memory_order_relaxed);
            return sessions;
        }
        catch (...)
        {
            return nullptr;
        }
    }
}
