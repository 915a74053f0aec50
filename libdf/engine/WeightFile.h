#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brevonix::df::engine
{
    /** The packed weight file of the per-frame networks, parsed: named float32
        tensors with their shapes. Layout (little-endian): "BVXW", u32 version,
        u32 count; per tensor u32 name length, name, u32 rank, u32 dims[rank],
        float32 values; then a u64 FNV-1a hash of every byte before it. */
    class WeightFile
    {
    public:
        struct Tensor
        {
            std::string name;
            std::vector<std::uint32_t> dims;
            std::vector<float> values;
        };

        /** False when the bytes are not a whole, undamaged weight file of
            this version holding every tensor the engine reads, each in its
            shape. Never throws. */
        bool parse (const unsigned char* data, std::size_t size) noexcept;

        /** The tensor of that name; null when absent. */
        const Tensor* find (const char* name) const noexcept;

        /** The file's own hash: the same for the same weights. */
        std::uint64_t hash() const noexcept { return fileHash; }

        static std::uint64_t fnv1a (const unsigned char* data, std::size_t size) noexcept;

        /** The bytes of a file on disk (empty when it cannot be read): for
            tools, tests and benchmarks, which read the weight file loose. */
        static std::vector<unsigned char> readBytes (const std::string& path);

    private:
        bool parseTensors (const unsigned char* data, std::size_t size);
        std::vector<Tensor> tensors;
        std::uint64_t fileHash = 0;
    };
}
