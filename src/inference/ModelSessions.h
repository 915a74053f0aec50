#pragma once

#include "OrtApi.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
        Each network is one session whose number of streams run together
        (the networks' "batch" dimension) is left free, so one copy of the
        weights serves every group size; measured against a session per
        group size (each with its own weights, shared prepacked weights or
        not), it runs as fast and keeps a fraction of the memory. */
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

        /** Most streams one run can carry: two dozen stereo instances on two
            workers are 24 streams each, run in one go; split into 16 and 8,
            the 8 wait claimed behind the first run, and two dozen instances
            fell behind their hosts in most measured runs. */
        static constexpr int maxStreams = 32;

        /** True when the sessions can run this many streams together (any
            count up to maxStreams, once the set is open). */
        bool hasStreamCount (int streams) const noexcept
        {
            return streams >= 1 && streams <= maxStreams && ready;
        }

        /** Kept for callers that ask before a larger group: every count is
            open with the set. */
        bool openStreamCounts (int streams) const noexcept { return hasStreamCount (std::min (streams, maxStreams)); }

        // Run is not const in the wrapper, though the runtime allows it from
        // several threads at once. The same sessions for any stream count.
        Ort::Session& encoder (int = 1) noexcept { return encoderSession; }
        Ort::Session& erbDecoder (int = 1) noexcept { return erbDecoderSession; }
        Ort::Session& dfDecoder (int = 1) noexcept { return dfDecoderSession; }

    private:
        ModelSessions() = default;
        static std::shared_ptr<ModelSessions> openFrom (const Ort::Env&, const void* const sources[3], const std::size_t sizes[3], bool fromMemory) noexcept;

        Ort::Session encoderSession { nullptr };
        Ort::Session erbDecoderSession { nullptr };
        Ort::Session dfDecoderSession { nullptr };
        bool ready = false;
    };
}
