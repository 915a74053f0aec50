#pragma once

#include "Precision.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace brevonix::df::engine
{
    /** A rows × cols matrix, row-major, stored in one precision in a 64-byte
        aligned block, made once at load and only read afterwards. Its rows
        may form groups (a grouped linear layer): group g's rows read the
        g-th slice of cols inputs and write the g-th slice of outputs. */
    class PackedMatrix
    {
    public:
        PackedMatrix() = default;

        /** Where the stored values go. */
        enum class Layout
        {
            rows,   // row-major
            // int8 only: tiles of 16 rows × 4 columns, 64 bytes each, the
            // 4 bytes of row r within a tile together (what a VNNI byte dot
            // product takes per lane); tiles run along the columns, then
            // down the 16-row blocks. Needs rows % 64 == 0, one group.
            vnniTiles
        };

        /** From float32 rows (rows × cols values, row-major). cols must be a
            multiple of 16; rows of groups × rowsPerGroup. */
        PackedMatrix (const float* values, int rows, int cols, int groups, Precision precision, Layout layout = Layout::rows);

        int rows() const noexcept { return rowCount; }
        int cols() const noexcept { return colCount; }
        int groups() const noexcept { return groupCount; }
        Precision precision() const noexcept { return storage; }
        Layout layout() const noexcept { return arrangement; }

        const float* f32() const noexcept { return reinterpret_cast<const float*> (block.get()); }
        const std::uint16_t* f16() const noexcept { return reinterpret_cast<const std::uint16_t*> (block.get()); }
        const std::int8_t* i8() const noexcept { return reinterpret_cast<const std::int8_t*> (block.get()); }
        const float* scales() const noexcept { return rowScales.get(); }   // int8 only
        const std::int32_t* sums() const noexcept { return rowSums.get(); } // int8 only: each row's sum of its int8 values

        std::size_t bytes() const noexcept { return byteCount; }
        const unsigned char* data() const noexcept { return block.get(); }

    private:
        struct Free
        {
            void operator() (void* p) const noexcept;
        };

        int rowCount = 0, colCount = 0, groupCount = 1;
        Precision storage = Precision::fp32;
        Layout arrangement = Layout::rows;
        std::size_t byteCount = 0;
        std::unique_ptr<unsigned char, Free> block;
        std::unique_ptr<float[]> rowScales;
        std::unique_ptr<std::int32_t[]> rowSums;
    };

    /** IEEE half conversions (round to nearest even; the reference kernels'
        and the packer's, so every variant reads the same halves). */
    std::uint16_t halfFromFloat (float) noexcept;
    float floatFromHalf (std::uint16_t) noexcept;
}
