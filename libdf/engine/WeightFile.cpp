/*
 * Parses the engine's weight file from memory. It checks the magic and the trailing FNV-1a hash
 * over every preceding byte, then reads the version, the tensor count and each tensor's name,
 * rank, dims and float32 values through a Reader that never steps past the end. Finally it
 * requires every tensor in shapes::tensors with its exact rank and dims. parse clears earlier
 * results first, and on any failure leaves no tensors and a zero hash.
 */
#include "WeightFile.h"
#include "NetworkShapes.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevonix::df::engine
{
    namespace
    {
        // Only files of exactly this version are accepted.
        constexpr std::uint32_t version = 1;
        constexpr std::size_t maxRank = 4;

        // Reads little-endian fields, refusing to step past the end.
        struct Reader
        {
            const unsigned char* data;
            std::size_t size;
            std::size_t at = 0;

            bool take (void* out, std::size_t count)
            {
                // Written as count > size - at so the test cannot overflow; at never exceeds size.
                if (count > size - at)
                    return false;
                std::memcpy (out, data + at, count);
                at += count;
                return true;
            }

            bool u32 (std::uint32_t& out)
            {
                unsigned char b[4];
                if (! take (b, 4))
                    return false;
                // Assembled byte by byte, so the result does not depend on the host's byte order.
                out = (std::uint32_t) b[0] | ((std::uint32_t) b[1] << 8) | ((std::uint32_t) b[2] << 16) | ((std::uint32_t) b[3] << 24);
                return true;
            }
        };
    }

    std::uint64_t WeightFile::fnv1a (const unsigned char* data, std::size_t size) noexcept
    {
        // The standard 64-bit FNV-1a offset basis and prime.
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::size_t i = 0; i < size; ++i)
        {
            h ^= data[i];
            h *= 0x100000001b3ull;
        }
        return h;
    }

    std::vector<unsigned char> WeightFile::readBytes (const std::string& path)
    {
        std::vector<unsigned char> bytes;
        // A file that cannot be opened gives an empty vector, which parse then rejects.
        if (FILE* f = std::fopen (path.c_str(), "rb"))
        {
            unsigned char buffer[65536];
            std::size_t n;
            while ((n = std::fread (buffer, 1, sizeof (buffer), f)) > 0)
                bytes.insert (bytes.end(), buffer, buffer + n);
            std::fclose (f);
        }
        return bytes;
    }

    bool WeightFile::parse (const unsigned char* data, std::size_t size) noexcept
    {
        tensors.clear();
        fileHash = 0;
        // 20 bytes is the smallest possible file: 4 of magic, 4 of version, 4 of count (zero
        // tensors) and 8 of hash.
        if (data == nullptr || size < 20 || std::memcmp (data, "BVXW", 4) != 0)
            return false;
        std::uint64_t stored = 0;
        // The hash is stored little-endian in the last 8 bytes, so the bytes are read from the
        // highest one down.
        for (int i = 7; i >= 0; --i)
            stored = (stored << 8) | data[size - 8 + (std::size_t) i];
        if (fnv1a (data, size - 8) != stored)
            return false;
        try
        {
            // The hash's own 8 bytes are excluded, so the Reader's end is the end of the tensor
            // data.
            if (! parseTensors (data, size - 8))
            {
                tensors.clear();
                return false;
            }
        }
        catch (...)
        {
            tensors.clear();
            return false;
        }
        fileHash = stored;
        return true;
    }

    bool WeightFile::parseTensors (const unsigned char* data, std::size_t size)
    {
        // Starts just past the 4-byte magic that parse already checked.
        Reader in { data, size, 4 };
        std::uint32_t fileVersion = 0, count = 0;
        // The caps on count, and below on name length and rank, bound allocations before any data
        // has been checked.
        if (! in.u32 (fileVersion) || fileVersion != version || ! in.u32 (count) || count > 4096)
            return false;
        for (std::uint32_t t = 0; t < count; ++t)
        {
            Tensor tensor;
            std::uint32_t nameLength = 0, rank = 0;
            if (! in.u32 (nameLength) || nameLength > 256)
                return false;
            tensor.name.resize (nameLength);
            if (! in.take (tensor.name.data(), nameLength) || ! in.u32 (rank) || rank > maxRank)
                return false;
            std::uint64_t count64 = 1;
            tensor.dims.resize (rank);
            for (auto& d : tensor.dims)
            {
                if (! in.u32 (d))
                    return false;
                count64 *= d;
                // The element count is checked against the bytes left after every dim, so a false
                // shape never reaches resize. E.g. with 100 bytes left, a first dim of 1000
                // already fails, since only 25 floats fit.
                if (count64 > (in.size - in.at) / 4)
                    return false;
            }
            tensor.values.resize ((std::size_t) count64);
            if (! in.take (tensor.values.data(), tensor.values.size() * sizeof (float)))
                return false;
            // Infinities and NaNs make the whole file invalid.
            for (float v : tensor.values)
                if (! std::isfinite (v))
                    return false;
            tensors.push_back (std::move (tensor));
        }
        // Bytes left over after the last tensor make the file invalid.
        if (in.at != in.size)
            return false;

        // Extra tensors are allowed; only the listed ones must be present and match their shapes.
        for (const auto& wanted : shapes::tensors)
        {
            const Tensor* found = find (wanted.name);
            if (found == nullptr || found->dims.size() != (std::size_t) wanted.rank)
                return false;
            for (int d = 0; d < wanted.rank; ++d)
                if (found->dims[(std::size_t) d] != wanted.dims[(std::size_t) d])
                    return false;
        }
        return true;
    }

    // Linear search; with duplicate names the first one parsed wins.
    const WeightFile::Tensor* WeightFile::find (const char* name) const noexcept
    {
        for (const auto& t : tensors)
            if (t.name == name)
                return &t;
        return nullptr;
    }
}
