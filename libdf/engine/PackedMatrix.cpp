/*
 * Packs a float32 weight matrix once into a single 64-byte aligned block, stored as float32, IEEE
 * half, or int8 with a per-row scale and a per-row sum. The constructor checks the shape first. It
 * then picks the encoding by precision: fp32 is copied as is, fp16 goes through halfFromFloat, and
 * all three int8 precisions quantise each row with the step that rowScaleOf picks. Int8 bytes may
 * then be reordered into 16 × 4 tiles. allocateAligned and the Free deleter must stay paired:
 * _aligned_malloc with _aligned_free on Windows, aligned_alloc with free elsewhere.
 */
#include "PackedMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#if defined (_WIN32)
 #include <malloc.h>
#endif

namespace brevonix::df::engine
{
    namespace
    {
        // Both the block's alignment and the unit its byte size is rounded up to.
        constexpr std::size_t alignment = 64;

        void* allocateAligned (std::size_t bytes)
        {
            // std::aligned_alloc requires a size that is a multiple of the alignment, so e.g. 100
            // bytes becomes 128 and 64 stays 64.
            const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
           #if defined (_WIN32)
            void* p = _aligned_malloc (rounded, alignment);
           #else
            void* p = std::aligned_alloc (alignment, rounded);
           #endif
            // Both allocators report failure with null; throwing instead means a constructed
            // matrix never holds a null block.
            if (p == nullptr)
                throw std::bad_alloc();
            return p;
        }
    }

    namespace
    {
        std::int8_t quantised (float value, float scale) noexcept
        {
            // nearbyint rounds in the current rounding mode, by default to nearest even. The clamp
            // keeps the range symmetric, so -128 is never stored; e.g. 1.0 with scale 0.004 gives
            // 250, stored as 127.
            return (std::int8_t) std::clamp (std::nearbyint (value / scale), -127.0f, 127.0f);
        }

        // A row's largest weight sets the coarsest step that still holds it;
        // clipping the few largest a little often lowers the row's squared
        // error more than it costs them, so the step is the one of the least
        // squared error among clips down to 70 % of the largest.
        float rowScaleOf (const float* row, int cols) noexcept
        {
            float largest = 0.0f;
            for (int k = 0; k < cols; ++k)
                largest = std::max (largest, std::abs (row[k]));
            // A row with no nonzero weight gets step 1, so no later division is by zero; all its
            // values quantise to 0.
            if (! (largest > 0.0f))
                return 1.0f;
            float best = largest / 127.0f;
            double bestError = -1.0;
            // Tries 31 steps, from the full largest / 127 down to 70 % of it; e.g. with largest
            // 12.7 the candidates run from 0.1 down to 0.07.
            for (int step = 0; step <= 30; ++step)
            {
                const float scale = largest * (1.0f - 0.01f * (float) step) / 127.0f;
                const float inverse = 1.0f / scale;
                float error = 0.0f;
                for (int k = 0; k < cols; ++k)
                {
                    // Rounded half away from zero: only ties differ from the
                    // stored rounding, which moves no error measurably.
                    const float v = row[k] * inverse;
                    const float q = (float) std::clamp ((int) (v + (v >= 0.0f ? 0.5f : -0.5f)), -127, 127);
                    const float d = row[k] - q * scale;
                    error += d * d;
                }
                // A negative bestError marks that no candidate has been measured yet. Strict <
                // keeps the earlier, larger step when errors tie.
                if (bestError < 0.0 || error < bestError)
                {
                    bestError = error;
                    best = scale;
                }
            }
            return best;
        }
    }

    // Releases the block through the same platform's free that matches allocateAligned; plain
    // delete would not match.
    void PackedMatrix::Free::operator() (void* p) const noexcept
    {
       #if defined (_WIN32)
        _aligned_free (p);
       #else
        std::free (p);
       #endif
    }

    // Works on the float's bits: the sign moves from bit 31 to bit 15, and the magnitude is
    // handled apart from it.
    std::uint16_t halfFromFloat (float value) noexcept
    {
        std::uint32_t x;
        std::memcpy (&x, &value, 4);
        const std::uint32_t sign = (x >> 16) & 0x8000u;
        const std::uint32_t absolute = x & 0x7fffffffu;
        if (absolute >= 0x7f800000u)   // inf or NaN
            return (std::uint16_t) (sign | 0x7c00u | (absolute > 0x7f800000u ? 0x200u : 0u));
        if (absolute >= 0x477ff000u)   // rounds beyond the largest half
            return (std::uint16_t) (sign | 0x7c00u);
        if (absolute < 0x38800000u)    // below the smallest normal half: a subnormal or zero
        {
            // Exact: a power-of-two scaling, then rounding to nearest even.
            float magnitude;
            std::memcpy (&magnitude, &absolute, 4);
            // The smallest half subnormal is 2^-24, so multiplying by 2^24 counts the value in
            // those units. Any magnitude below the smallest normal gives at most 1024, whose bits
            // are exactly the smallest normal half, so rounding up carries correctly.
            return (std::uint16_t) (sign | (std::uint32_t) std::nearbyint (magnitude * 16777216.0f));
        }
        // Subtracting moves the exponent from float bias 127 to half bias 15, since 112 << 23 is
        // 0x38000000. The shift then drops the 13 mantissa bits a half cannot hold.
        std::uint32_t half = ((absolute - 0x38000000u) >> 13);
        const std::uint32_t rest = absolute & 0x1fffu;
        // Nearest even: drops above half a unit (0x1000) round up, and an exact half rounds up
        // only when the kept value is odd. A carry out of the mantissa correctly bumps the
        // exponent.
        if (rest > 0x1000u || (rest == 0x1000u && (half & 1u)))
            ++half;
        return (std::uint16_t) (sign | half);
    }

    // Inverse of halfFromFloat; every half, including subnormals, infinities and NaNs, maps to a
    // float exactly.
    float floatFromHalf (std::uint16_t h) noexcept
    {
        const std::uint32_t sign = (std::uint32_t) (h & 0x8000u) << 16;
        std::uint32_t exponent = (h >> 10) & 0x1fu;
        std::uint32_t mantissa = h & 0x3ffu;
        std::uint32_t x;
        if (exponent == 0)
        {
            if (mantissa == 0)
                x = sign;
            else
            {
                // Subnormal half: normalise.
                int e = -1;
                // Shifts until the implicit bit (0x400) is set, counting extra shifts in e. E.g.
                // 0x0001 shifts 10 times, so e is 9 and the exponent is 127 - 15 - 9 = 103, which
                // is 2^-24.
                do
                {
                    ++e;
                    mantissa <<= 1;
                } while ((mantissa & 0x400u) == 0);
                x = sign | ((std::uint32_t) (127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
            }
        }
        else if (exponent == 31)
            x = sign | 0x7f800000u | (mantissa << 13);
        else
            x = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
        float f;
        std::memcpy (&f, &x, 4);
        return f;
    }

    PackedMatrix::PackedMatrix (const float* values, int rows, int cols, int groups, Precision precision, Layout layout)
        : rowCount (rows), colCount (cols), groupCount (groups), storage (precision), arrangement (layout)
    {
        // Shapes outside these rules throw invalid_argument and leave no object: cols must be a
        // multiple of 16, and every group must get the same number of rows.
        if (rows <= 0 || cols <= 0 || cols % 16 != 0 || groups <= 0 || rows % groups != 0)
            throw std::invalid_argument ("matrix shape the kernels cannot run");
        const bool int8 = precision == Precision::int8 || precision == Precision::int8GruInputs || precision == Precision::int8Grus;
        // Tiles need int8 bytes, one group and whole 64-row blocks; anything else throws.
        if (layout == Layout::vnniTiles && ! (int8 && groups == 1 && rows % 64 == 0))
            throw std::invalid_argument ("tiles are for single-group int8 matrices of 64-row blocks");
        // Counting in size_t keeps rows × cols from overflowing int for large matrices.
        const std::size_t count = (std::size_t) rows * (std::size_t) cols;
        switch (precision)
        {
            case Precision::fp32:
            {
                byteCount = count * sizeof (float);
                // byteCount is set first so allocation, copy and bytes() all agree on one size.
                block.reset (static_cast<unsigned char*> (allocateAligned (byteCount)));
                std::memcpy (block.get(), values, byteCount);
                break;
            }
            case Precision::fp16:
            {
                byteCount = count * sizeof (std::uint16_t);
                block.reset (static_cast<unsigned char*> (allocateAligned (byteCount)));
                auto* out = reinterpret_cast<std::uint16_t*> (block.get());
                for (std::size_t i = 0; i < count; ++i)
                    out[i] = halfFromFloat (values[i]);
                break;
            }
            case Precision::int8:
            case Precision::int8GruInputs:
                case Precision::int8Grus:
            {
                byteCount = count;
                block.reset (static_cast<unsigned char*> (allocateAligned (byteCount)));
                // Scales and sums exist only for the int8 precisions; for fp32 and fp16, scales()
                // and sums() stay null.
                rowScales.reset (new float[(std::size_t) rows]);
                rowSums.reset (new std::int32_t[(std::size_t) rows]);
                auto* out = reinterpret_cast<std::int8_t*> (block.get());
                for (int r = 0; r < rows; ++r)
                {
                    const float* row = values + (std::size_t) r * (std::size_t) cols;
                    // A row's weight is read back as q × scale, with q the stored byte.
                    const float scale = rowScaleOf (row, cols);
                    rowScales[(std::size_t) r] = scale;
                    std::int32_t sum = 0;
                    for (int k = 0; k < cols; ++k)
                    {
                        const std::int8_t q = quantised (row[k], scale);
                        out[(std::size_t) r * (std::size_t) cols + (std::size_t) k] = q;
                        // The sum is of the clamped int8 values as stored, not of the float
                        // weights.
                        sum += q;
                    }
                    rowSums[(std::size_t) r] = sum;
                }
                if (layout == Layout::vnniTiles)
                {
                    // A row-major copy is needed because the tiles are written back into the same
                    // block.
                    const std::vector<std::int8_t> byRows (out, out + count);
                    std::size_t at = 0;
                    // E.g. with cols 32: the first tile holds rows 0–15 at columns 0–3, each row's
                    // 4 bytes together, then columns 4–7 of the same rows follow. After 8 tiles
                    // comes the next 16-row block; at ends at count.
                    for (int block = 0; block < rows; block += 16)
                        for (int k = 0; k < cols; k += 4)
                            for (int r = block; r < block + 16; ++r)
                                for (int j = 0; j < 4; ++j)
                                    out[at++] = byRows[(std::size_t) r * (std::size_t) cols + (std::size_t) (k + j)];
                }
                break;
            }
        }
    }
}
