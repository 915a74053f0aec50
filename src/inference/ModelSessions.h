#pragma once

#include "OrtApi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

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
        Each network is opened twice: for one stream and for two streams run
        together (the networks' "batch" dimension fixed at 1 or 2, so the
        runtime plans every shape once, when the session is created). */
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
        static constexpr int maxStreams = 2;

        // Run is not const in the wrapper, though the runtime allows it from
        // several threads at once. streams: 1 or 2.
        Ort::Session& encoder (int streams = 1) noexcept { return sets[(std::size_t) streams - 1].encoder; }
        Ort::Session& erbDecoder (int streams = 1) noexcept { return sets[(std::size_t) streams - 1].erbDecoder; }
        Ort::Session& dfDecoder (int streams = 1) noexcept { return sets[(std::size_t) streams - 1].dfDecoder; }

    private:
        ModelSessions() = default;
        static std::shared_ptr<ModelSessions> openFrom (const Ort::Env&, const void* const sources[3], const std::size_t sizes[3], bool fromMemory) noexcept;

        struct Set
        {
            Ort::Session encoder { nullptr };
            Ort::Session erbDecoder { nullptr };
            Ort::Session dfDecoder { nullptr };
        };
        std::array<Set, maxStreams> sets;
    };
}
