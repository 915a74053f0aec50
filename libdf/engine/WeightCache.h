#pragma once

#include "NetworkWeights.h"

#include <cstddef>
#include <memory>

namespace brevonix::df::engine
{
    /** The process's packed weights: states made from the same weight file,
        precision and kernels share one copy, which lives as long as one of
        them does. Used off the audio thread (creating states). */
    class WeightCache
    {
    public:
        static WeightCache& shared();

        /** The weights of the file's bytes; null when they are not a valid
            weight file or the kernels cannot run here. Never throws. */
        std::shared_ptr<const NetworkWeights> weightsFor (const unsigned char* data, std::size_t size, Precision precision,
                                                          KernelVariant variant) noexcept;

        /** How many distinct weight sets are alive (for tests). */
        int liveSets() noexcept;

    private:
        WeightCache() = default;
        struct Impl;
        std::shared_ptr<Impl> impl() noexcept;
    };
}
