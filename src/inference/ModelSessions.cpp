#include "ModelSessions.h"
#include "StreamingContract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <exception>

namespace brevonix::inference
{
    using namespace contract;

    namespace
    {
        std::atomic<std::int64_t> openedSets { 0 };

        template <std::size_t N>
        bool namesMatch (const Ort::Session& session, bool inputs, const std::array<const char*, N>& expected)
        {
            Ort::AllocatorWithDefaultOptions allocator;
            if ((inputs ? session.GetInputCount() : session.GetOutputCount()) != N)
                return false;
            for (std::size_t i = 0; i < N; ++i)
            {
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
        const std::size_t sizes[3] {};
        return openFrom (environment, sources, sizes, false);
    }

    std::shared_ptr<ModelSessions> ModelSessions::open (const Ort::Env& environment, ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept
    {
        const void* sources[3] { enc.data, erbDec.data, dfDec.data };
        const std::size_t sizes[3] { enc.size, erbDec.size, dfDec.size };
        return openFrom (environment, sources, sizes, true);
    }

    ModelSessions::Layout ModelSessions::layout() noexcept
    {
        static const Layout chosen = [] {
            const char* v = std::getenv ("BREVONIX_SESSIONS");
            const std::string name = v != nullptr ? v : "";
            return name == "fixed" ? Layout::fixedCounts : name == "prepacked" ? Layout::prepackedShared : Layout::freeCount;
        }();
        return chosen;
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
            for (int i = 0; i < 3; ++i)
                if (sources[i] == nullptr)
                    return nullptr;

            // Not make_shared: the weights go as soon as the last user lets
            // go, even while a cache still watches the set.
            std::shared_ptr<ModelSessions> sessions (new ModelSessions());
            sessions->environment = &environment;
            sessions->fromMemory = fromMemory;
            for (int i = 0; i < 3; ++i)
            {
                if (fromMemory)
                {
                    const auto* bytes = static_cast<const char*> (sources[i]);
                    sessions->modelBytes[(std::size_t) i].assign (bytes, bytes + sizes[i]);
                }
                else
                {
                    sessions->modelPaths[(std::size_t) i] = static_cast<const ORTCHAR_T*> (sources[i]);
                }
            }

            const std::lock_guard<std::mutex> guard (sessions->openLock);
            for (int streams = 1; streams <= streamsOpenedAtOnce; ++streams)
                if (! sessions->openSet (streams))
                    return nullptr;

            openedSets.fetch_add (1, std::memory_order_relaxed);
            return sessions;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    bool ModelSessions::openStreamCounts (int streams) noexcept
    {
        try
        {
            const std::lock_guard<std::mutex> guard (openLock);
            for (int count = 1; count <= std::min (streams, maxStreams); ++count)
                if (! hasStreamCount (count) && ! openSet (count))
                    return false;
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    bool ModelSessions::openSet (int streams)
    {
        if (oneSet && streams > 1)
        {
            // One session per network serves every count.
            if (! sets[0].ready.load (std::memory_order_acquire))
                return false;
            return true;
        }
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads (1);
        options.SetGraphOptimizationLevel (GraphOptimizationLevel::ORT_ENABLE_ALL);
        if (! oneSet)
            Ort::ThrowOnError (Ort::GetApi().AddFreeDimensionOverrideByName (options, streamDimension, streams));
        if (layout() == Layout::prepackedShared && ! prepacked)
            prepacked = Ort::PrepackedWeightsContainer();
        // A session's arena is one allocator behind one lock, and these
        // sessions are run by every instance, from any host thread at
        // once: the runtime's per-run memory comes from the C heap
        // instead, whose arenas are per thread.
        options.DisableCpuMemArena();

        auto& set = sets[(std::size_t) streams - 1];
        Ort::Session* slots[3] { &set.encoder, &set.erbDecoder, &set.dfDecoder };
        for (std::size_t i = 0; i < 3; ++i)
            if (prepacked)
                *slots[i] = fromMemory ? Ort::Session (*environment, modelBytes[i].data(), modelBytes[i].size(), options, prepacked)
                                       : Ort::Session (*environment, modelPaths[i].c_str(), options, prepacked);
            else
                *slots[i] = fromMemory ? Ort::Session (*environment, modelBytes[i].data(), modelBytes[i].size(), options)
                                       : Ort::Session (*environment, modelPaths[i].c_str(), options);

        // A model that does not follow the tensor contract counts as rejected.
        if (! (namesMatch (set.encoder, true, encoderInputs) && namesMatch (set.encoder, false, encoderOutputs)
               && namesMatch (set.erbDecoder, true, erbDecoderInputs) && namesMatch (set.erbDecoder, false, erbDecoderOutputs)
               && namesMatch (set.dfDecoder, true, dfDecoderInputs) && namesMatch (set.dfDecoder, false, dfDecoderOutputs)))
            return false;
        set.ready.store (true, std::memory_order_release);
        return true;
    }
}
