#pragma once

#include "inference/ModelSessions.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace brevonix::df
{
    /** Hands every state made from the same networks the same sessions, so a
        new state costs no session creation while another from the same
        archive lives, and several states keep one copy of the weights.
        Entries are keyed by the networks' content and only watch their
        sessions: the sessions go when the last state using them is freed. */
    class SessionCache
    {
    public:
        /** The sessions for these three networks: the live set opened from
            identical bytes, or a new one. Null when the networks cannot be
            opened; never throws. Callers wait for each other, so two states
            created at once still share one set. */
        std::shared_ptr<inference::ModelSessions> sessionsFor (const Ort::Env& environment, inference::ModelBytes enc,
                                                               inference::ModelBytes erbDec, inference::ModelBytes dfDec) noexcept;

        /** How many sets are alive and watched (for tests). */
        std::size_t liveSets() noexcept;

        /** The cache every state of this library uses; kept until the process ends. */
        static SessionCache& shared() noexcept;

    private:
        // Per network: size and two independent 64-bit digests of the bytes.
        using Key = std::array<std::uint64_t, 9>;
        static Key keyOf (inference::ModelBytes enc, inference::ModelBytes erbDec, inference::ModelBytes dfDec) noexcept;

        std::mutex lock;
        std::map<Key, std::weak_ptr<inference::ModelSessions>> entries;
    };
}
