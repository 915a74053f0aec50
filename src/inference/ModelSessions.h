#pragma once

#include "OrtApi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brevonix::inference
{
    /** A model file's bytes in memory (the runtime copies what it needs while
        the session is created). */
    struct ModelBytes
    {
        const void* data = nullptr;
        std::size_t size = 0;
    };

    /** The three per-frame networks (encoder, ERB-gain decoder, deep-filter
        decoder) opened once, for any number of runners. The sessions hold
        only the weights: every hidden state and window travels in and out as
        tensors owned by the runner, and the runtime allows concurrent runs of
        one session, so runners on several threads may share one set.
        Each network is opened once per number of streams run together (the
        networks' "batch" dimension fixed, so the runtime plans every shape
        once, when the session is created): 1 and 2 when the set is opened,
        more on request, off the audio thread. */
    class ModelSessions
    {
    public:
        /** Opens the three sessions (1 intra-op thread, all graph
            optimisations) from model files. Null when a model is missing,
            unreadable, rejected by the runtime or not of the tensor contract.
            Requires a loaded runtime; never throws. */
        static std::shared_ptr<ModelSessions> open (const Ort::Env& environment,
                                                    const ORTCHAR_T* encPath, const ORTCHAR_T* erbDecPath, const ORTCHAR_T* dfDecPath) noexcept;

        /** The same from model bytes in memory. */
        static std::shared_ptr<ModelSessions> open (const Ort::Env& environment, ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept;

        /** How many sets this process has opened successfully so far; lets
            tests observe whether a set was shared or opened anew. */
        static std::int64_t setsOpened() noexcept;

        ModelSessions (const ModelSessions&) = delete;
        ModelSessions& operator= (const ModelSessions&) = delete;

        /** Most streams one run can carry. */
        static constexpr int maxStreams = 16;
        /** Stream counts whose sessions open with the set. */
        static constexpr int streamsOpenedAtOnce = 2;

        /** Opens the sessions for every stream count up to `streams` (at most
            maxStreams) that is not open yet. Blocks while it opens them (tens
            of milliseconds each): never on an audio thread. False when one
            cannot be opened; the counts opened before stay usable. The
            environment the set was opened in must still exist. */
        bool openStreamCounts (int streams) noexcept;

        /** True when the sessions for this many streams are open. */
        bool hasStreamCount (int streams) const noexcept
        {
            return streams >= 1 && streams <= maxStreams && sets[setIndex (streams)].ready.load (std::memory_order_acquire);
        }

        // Run is not const in the wrapper, though the runtime allows it from
        // several threads at once. streams: a count hasStreamCount confirms.
        Ort::Session& encoder (int streams = 1) noexcept { return sets[setIndex (streams)].encoder; }
        Ort::Session& erbDecoder (int streams = 1) noexcept { return sets[setIndex (streams)].erbDecoder; }
        Ort::Session& dfDecoder (int streams = 1) noexcept { return sets[setIndex (streams)].dfDecoder; }

        enum class Layout { fixedCounts, prepackedShared, freeCount };
        static Layout layout() noexcept;

    private:
        ModelSessions() = default;
        static std::shared_ptr<ModelSessions> openFrom (const Ort::Env&, const void* const sources[3], const std::size_t sizes[3], bool fromMemory) noexcept;
        bool openSet (int streams);

        const Ort::Env* environment = nullptr;
        // Where the networks came from, to open more stream counts later.
        bool fromMemory = false;
        std::array<std::vector<char>, 3> modelBytes;
        std::array<std::basic_string<ORTCHAR_T>, 3> modelPaths;
        std::mutex openLock;

        struct Set
        {
            Ort::Session encoder { nullptr };
            Ort::Session erbDecoder { nullptr };
            Ort::Session dfDecoder { nullptr };
            std::atomic<bool> ready { false };
        };
        std::array<Set, maxStreams> sets;
        const bool oneSet = layout() == Layout::freeCount;
        Ort::PrepackedWeightsContainer prepacked { nullptr };
        std::size_t setIndex (int streams) const noexcept { return oneSet ? 0 : (std::size_t) streams - 1; }
    };
}
