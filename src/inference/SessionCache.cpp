/*
 * Gives one ModelSessions set to every caller that supplies byte-identical networks. sessionsFor
 * builds a nine-word key from the three models' sizes and digests. Under a mutex it prunes expired
 * entries, then returns a live match or opens a new set and records it as a weak pointer, so the
 * map never keeps sessions alive. sessionsForFiles reads three files whole and passes their bytes
 * to sessionsFor. shared returns one instance that lasts for the whole process.
 */
#include "SessionCache.h"
#include "InferenceRuntime.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <cstring>
#include <iterator>

namespace brevonix::inference
{
    namespace
    {
        struct Digest
        {
            std::uint64_t first, second;
        };

        // Two unrelated 64-bit mixes over 8-byte words: a word-wise FNV-1a and
        // a multiply-rotate round. Not cryptographic; model files are local and
        // trusted, the key only has to tell different networks apart.
        Digest digestOf (ModelBytes bytes) noexcept
        {
            const auto* data = static_cast<const unsigned char*> (bytes.data);
            std::uint64_t a = 0xcbf29ce484222325ull;
            std::uint64_t b = 0x27d4eb2f165667c5ull ^ bytes.size;
            const auto mix = [&a, &b] (std::uint64_t word) {
                a = (a ^ word) * 0x100000001b3ull;
                b += word * 0xc2b2ae3d27d4eb4full;
                b = ((b << 31) | (b >> 33)) * 0x9e3779b185ebca87ull;
            };

            // For a 20-byte input, this loop mixes the words at offsets 0 and 8 and leaves i at
            // 16. The tail then takes the last 4 bytes, with the rest zero.
            std::size_t i = 0;
            for (; i + 8 <= bytes.size; i += 8)
            {
                std::uint64_t word;
                std::memcpy (&word, data + i, 8);
                mix (word);
            }
            std::uint64_t tail = 0;
            // When the size is a multiple of 8, this copies nothing and a zero word is mixed. The
            // size is also stored in the key, so inputs that differ only in trailing zero bytes
            // still get different keys.
            std::memcpy (&tail, data + i, bytes.size - i);
            mix (tail);
            return { a, b };
        }
    }

    SessionCache::Key SessionCache::keyOf (ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept
    {
        // The key is laid out per network in argument order: enc fills slots 0 to 2, erbDec 3 to 5
        // and dfDec 6 to 8. Each holds the size, the first digest and the second digest.
        Key key {};
        std::size_t k = 0;
        for (const auto& bytes : { enc, erbDec, dfDec })
        {
            const auto digest = digestOf (bytes);
            key[k++] = bytes.size;
            key[k++] = digest.first;
            key[k++] = digest.second;
        }
        return key;
    }

    std::shared_ptr<ModelSessions> SessionCache::sessionsFor (ModelBytes enc, ModelBytes erbDec, ModelBytes dfDec) noexcept
    {
        if (enc.data == nullptr || erbDec.data == nullptr || dfDec.data == nullptr)
            return nullptr;
        const Ort::Env* environment = processEnvironment();
        if (environment == nullptr)
            return nullptr;

        try
        {
            // The key is hashed before the lock is taken, so digesting large weights does not
            // block other callers.
            const Key key = keyOf (enc, erbDec, dfDec);
            const std::lock_guard<std::mutex> guard (lock);

            // Sets whose last state has gone leave only their key behind.
            for (auto entry = entries.begin(); entry != entries.end();)
                entry = entry->second.expired() ? entries.erase (entry) : std::next (entry);

            if (auto found = entries.find (key); found != entries.end())
                if (auto live = found->second.lock())
                    return live;

            // The open runs under the lock, so a second caller with the same bytes waits and then
            // finds this set instead of opening its own. A failed open stores nothing.
            auto sessions = ModelSessions::open (*environment, enc, erbDec, dfDec);
            if (sessions != nullptr)
                entries[key] = sessions;
            return sessions;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    std::shared_ptr<ModelSessions> SessionCache::sessionsForFiles (const std::string& encPath, const std::string& erbDecPath,
                                                                   const std::string& dfDecPath) noexcept
    {
        try
        {
            std::vector<char> contents[3];
            const std::string* paths[3] { &encPath, &erbDecPath, &dfDecPath };
            for (int i = 0; i < 3; ++i)
            {
                std::ifstream file (std::filesystem::u8path (*paths[i]), std::ios::binary);
                contents[i].assign (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
                // A file that cannot be opened or read fails here. A file read to its end passes,
                // and an empty file is refused on the next line.
                if (! file.good() && ! file.eof())
                    return nullptr;
                if (contents[i].empty())
                    return nullptr;
            }
            return sessionsFor ({ contents[0].data(), contents[0].size() }, { contents[1].data(), contents[1].size() },
                                { contents[2].data(), contents[2].size() });
        }
        catch (...)
        {
            return nullptr;
        }
    }

    std::size_t SessionCache::liveSets() noexcept
    {
        const std::lock_guard<std::mutex> guard (lock);
        std::size_t live = 0;
        for (const auto& entry : entries)
            live += entry.second.expired() ? 0 : 1;
        return live;
    }

    // The function-local static is initialised once, even when several threads make the first call
    // at the same time.
    SessionCache& SessionCache::shared() noexcept
    {
        // Deliberately never destroyed, like the environment: states may be
        // created or freed while the process exits.
        static SessionCache* cache = new SessionCache();
        return *cache;
    }
}
