#pragma once

#include "ModelSessions.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brevonix::inference
{
    /** Hands every user of the same networks (library states, plug-in
        instances) the same sessions, so a new user costs no session creation
        while another lives, and all of them pull one copy of the weights
        through the caches. Entries are keyed by the networks' content and
        only watch their sessions: the sessions go when the last user lets
        go. The sessions run on the process's shared environment. */
    class SessionCache
    {
    public:
        /** The sessions for these three networks: the live set opened from
            identical bytes, or a new one. Null when the networks cannot be
            opened; never throws. Callers wait for each other, so two states
            created at once still share one set. */
        std::shared_ptr<ModelSessions> sessionsFor (ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept;

        /** The same for three network files (UTF-8 paths), read whole. */
        std::shared_ptr<ModelSessions> sessionsForFiles (const std::string& encPath, const std::string& erbDecPath,
                                                         const std::string& dfDecPath) noexcept;

        /** How many sets are alive and watched (for tests). */
        std::size_t liveSets() noexcept;

        /** The cache of this module (plug-in or library); kept until the process ends. */
        static SessionCache& shared() noexcept;

    private:
        // Per network: size and two independent 64-bit digests of the bytes.
        using Key = std::array<std::uint64_t, 9>;
        static Key keyOf (ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept;

        std::mutex lock;
        std::map<Key, std::weak_ptr<ModelSessions>> entries;
    };
}
