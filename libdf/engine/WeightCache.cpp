/*
 * Keeps, for the whole process, one packed NetworkWeights per file hash, file size, precision and
 * kernel variant. It holds only weak references, so a set is freed when its last user lets go and
 * is rebuilt on the next request. weightsFor parses the bytes, then looks up and, on a miss,
 * creates under one mutex, so concurrent callers asking for the same key get the same object.
 */
#include "WeightCache.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

namespace brevonix::df::engine
{
    struct WeightCache::Impl
    {
        std::mutex mutex;
        // Weak pointers only: the cache never keeps a set alive by itself.
        std::map<std::tuple<std::uint64_t, std::size_t, int, int>, std::weak_ptr<const NetworkWeights>> sets;
    };

    WeightCache& WeightCache::shared()
    {
        static WeightCache cache;
        return cache;
    }

    std::shared_ptr<WeightCache::Impl> WeightCache::impl() noexcept
    {
        // Never destroyed: states freed during static destruction still find it.
        static auto* instance = new std::shared_ptr<Impl> (std::make_shared<Impl>());
        // Returns a copy of the owning pointer, so the Impl stays alive for as long as any caller
        // holds it.
        return *instance;
    }

    std::shared_ptr<const NetworkWeights> WeightCache::weightsFor (const unsigned char* data, std::size_t size,
                                                                   Precision precision, KernelVariant variant) noexcept
    {
        try
        {
            WeightFile file;
            if (! file.parse (data, size))
                return nullptr;
            auto cache = impl();
            const auto key = std::make_tuple (file.hash(), size, (int) precision, (int) variant);
            std::lock_guard<std::mutex> lock (cache->mutex);
            // operator[] inserts an empty weak pointer the first time a key is seen. lock() yields
            // null for that entry and for any expired one.
            if (auto existing = cache->sets[key].lock())
                return existing;
            // Creation runs while the lock is held, so a second caller with the same key waits and
            // then reuses the result instead of building a duplicate.
            auto weights = NetworkWeights::create (file, precision, variant);
            if (weights != nullptr)
                cache->sets[key] = weights;
            return weights;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    int WeightCache::liveSets() noexcept
    {
        auto cache = impl();
        std::lock_guard<std::mutex> lock (cache->mutex);
        int live = 0;
        for (auto& entry : cache->sets)
            live += entry.second.expired() ? 0 : 1;
        return live;
    }
}
