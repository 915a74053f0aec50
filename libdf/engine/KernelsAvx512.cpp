// AVX-512 kernels (F, BW), in their own translation unit with their own flags
// like the AVX2 ones; widths that are no multiple of 16 finish 256 bits wide.
// The VNNI set differs only in its int8 products, built for VNNI alone and
// reached only on CPUs that have it.
#include "FastMath.h"
#include "Kernels.h"

// GCC 12's AVX-512 intrinsics start from an "undefined" vector and then
// warn about it wherever they are inlined.
#if defined (__GNUC__) && ! defined (__clang__)
 #pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace brevonix::df::engine
{
    namespace
    {
        // Each loader turns the 16 consecutive weights starting at element index i into one float
        // vector, so the matrix kernels are written once for every storage precision.
        struct LoadF32
        {
            const float* base;
            __m512 operator() (std::size_t i) const noexcept { return _mm512_loadu_ps (base + i); }
        };

        struct LoadF16
        {
            const std::uint16_t* base;
            __m512 operator() (std::size_t i) const noexcept
            {
                // Reads 16 half-precision values (256 bits) and widens them to float.
                return _mm512_cvtph_ps (_mm256_loadu_si256 (reinterpret_cast<const __m256i*> (base + i)));
            }
        };

        struct LoadI8
        {
            const std::int8_t* base;
            __m512 operator() (std::size_t i) const noexcept
            {
                // Reads 16 int8 bytes, sign-extends them to int32 and converts them to float; no
                // scale is applied here, so the caller passes the per-row scales separately.
                return _mm512_cvtepi32_ps (_mm512_cvtepi8_epi32 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (base + i))));
            }
        };

        inline __m256 halves (__m512 a) noexcept
        {
            // Adds the upper 256 bits to the lower 256 bits, giving eight lanes whose total equals
            // the sixteen-lane total.
            return _mm256_add_ps (_mm512_castps512_ps256 (a), _mm256_castpd_ps (_mm512_extractf64x4_pd (_mm512_castps_pd (a), 1)));
        }

        inline __m128 sumEach (__m512 a, __m512 b, __m512 c, __m512 d) noexcept
        {
            // After halves, each hadd adds neighbouring pairs within each 128-bit half: ab holds
            // [a0+a1, a2+a3, b0+b1, b2+b3] low and the same for lanes 4..7 high, and the second
            // hadd leaves the four-lane sums of a, b, c, d in order in each half.
            const __m256 ab = _mm256_hadd_ps (halves (a), halves (b));
            const __m256 cd = _mm256_hadd_ps (halves (c), halves (d));
            const __m256 abcd = _mm256_hadd_ps (ab, cd);
            // Adding the two 128-bit halves gives lane j the full 16-lane total of the j-th
            // argument.
            return _mm_add_ps (_mm256_castps256_ps128 (abcd), _mm256_extractf128_ps (abcd, 1));
        }

        // Applies rows r..r+3 of the optional per-row scales and bias to four row totals; a null
        // pointer skips that step, and relu clamps negatives to zero.
        inline __m128 finish (__m128 sums, const float* scales, const float* bias, int r, bool relu) noexcept
        {
            if (scales != nullptr)
                sums = _mm_mul_ps (sums, _mm_loadu_ps (scales + r));
            if (bias != nullptr)
                sums = _mm_add_ps (sums, _mm_loadu_ps (bias + r));
            return relu ? _mm_max_ps (sums, _mm_setzero_ps()) : sums;
        }

        template <int Streams, typename Load>
        void matVecStreams (Load load, const float* scales, const PackedMatrix& w, const float* const* x, float* const* y,
                            const float* bias, bool relu) noexcept
        {
            // Computes y[s] = W·x[s] for one or two input streams. With groups, row r reads the
            // cols-wide input slice at (r / rowsPerGroup) · cols: for 96 rows, 3 groups and 64
            // columns, rowsPerGroup is 32 and row 40 reads x[s] from offset 64.
            const int cols = w.cols();
            const int rows = w.rows();
            const int rowsPerGroup = rows / w.groups();
            int r = 0;
            // When rowsPerGroup is a multiple of 4, no block of four rows straddles two groups, so
            // one inputOffset serves the whole block.
            if (rowsPerGroup % 4 == 0)
            {
                for (; r < rows; r += 4)
                {
                    const int inputOffset = (r / rowsPerGroup) * cols;
                    const std::size_t row0 = (std::size_t) r * (std::size_t) cols;
                    // Streams × 4 accumulators, so each weight vector is loaded once and reused
                    // for every stream.
                    __m512 acc[Streams][4];
                    for (int s = 0; s < Streams; ++s)
                        for (int j = 0; j < 4; ++j)
                            acc[s][j] = _mm512_setzero_ps();
                    for (int k = 0; k < cols; k += 16)
                    {
                        __m512 in[Streams];
                        for (int s = 0; s < Streams; ++s)
                            in[s] = _mm512_loadu_ps (x[s] + inputOffset + k);
                        for (int j = 0; j < 4; ++j)
                        {
                            // Row j of the block starts at row0 + j · cols; k selects the
                            // 16-column slice.
                            const __m512 weights = load (row0 + (std::size_t) (j * cols + k));
                            for (int s = 0; s < Streams; ++s)
                                acc[s][j] = _mm512_fmadd_ps (weights, in[s], acc[s][j]);
                        }
                    }
                    // sumEach turns the four accumulators into the four row totals, stored at
                    // y[s][r..r+3] in one 128-bit store.
                    for (int s = 0; s < Streams; ++s)
                        _mm_storeu_ps (y[s] + r, finish (sumEach (acc[s][0], acc[s][1], acc[s][2], acc[s][3]), scales, bias, r, relu));
                }
                // Every row has been handled in blocks of four, so the row-by-row path must not
                // run.
                return;
            }
            // The general path handles any group size one row at a time, with a full horizontal
            // reduction per row.
            for (; r < rows; ++r)
            {
                const int inputOffset = (r / rowsPerGroup) * cols;
                const std::size_t row0 = (std::size_t) r * (std::size_t) cols;
                __m512 acc[Streams];
                for (int s = 0; s < Streams; ++s)
                    acc[s] = _mm512_setzero_ps();
                for (int k = 0; k < cols; k += 16)
                {
                    const __m512 weights = load (row0 + (std::size_t) k);
                    for (int s = 0; s < Streams; ++s)
                        acc[s] = _mm512_fmadd_ps (weights, _mm512_loadu_ps (x[s] + inputOffset + k), acc[s]);
                }
                for (int s = 0; s < Streams; ++s)
                {
                    // Scale, bias and relu are applied in scalar form here, matching what finish
                    // does four rows at a time.
                    float sum = _mm512_reduce_add_ps (acc[s]);
                    if (scales != nullptr)
                        sum *= scales[r];
                    if (bias != nullptr)
                        sum += bias[r];
                    y[s][r] = relu ? std::max (sum, 0.0f) : sum;
                }
            }
        }

        // int8 rows against the inputs rounded to int16 (one scale per input
        // vector, its largest magnitude to 32767): integer pair products
        // (vpmaddwd) summed exactly in int32, half the instructions of
        // converting every weight to float. The rounding is 1.5e-5 of the
        // largest input, far below the int8 weights' own.
        constexpr int maxQuantisedCols = 1024;

        float quantise (const float* x, int cols, std::int16_t* out) noexcept
        {
            // Returns the factor that maps the int16 values back: x[k] ≈ out[k] · returned scale.
            // The first pass finds the largest magnitude and flags any NaN or infinity.
            __m512 largest = _mm512_setzero_ps();
            __mmask16 nonFinite = 0;
            const __m512 infinity = _mm512_set1_ps (std::numeric_limits<float>::infinity());
            for (int k = 0; k < cols; k += 16)
            {
                const __m512 a = _mm512_abs_ps (_mm512_loadu_ps (x + k));
                // The unordered not-less-than compare is true for NaN, and for the absolute value
                // of either infinity.
                nonFinite |= _mm512_cmp_ps_mask (a, infinity, _CMP_NLT_UQ);   // NaN or infinite
                largest = _mm512_max_ps (largest, a);
            }
            const float top = _mm512_reduce_max_ps (largest);
            // The negated compare also catches a NaN top, and top == 0 for an all-zero input.
            if (nonFinite != 0 || ! (top > 0.0f))
            {
                for (int k = 0; k < cols; ++k)
                    out[k] = 0;
                // All zero: the products are; anything non-finite comes out NaN.
                return nonFinite != 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            }
            // The largest magnitude maps to ±32767. For example, with top 2.0 the factor is
            // 16383.5, x = 1.0 becomes 16384, and the returned scale is 2 / 32767.
            const __m512 toInt = _mm512_set1_ps (32767.0f / top);
            for (int k = 0; k < cols; k += 16)
            {
                // The conversion rounds under the current rounding mode, which is round-to-nearest
                // by default.
                const __m512i q = _mm512_cvtps_epi32 (_mm512_mul_ps (_mm512_loadu_ps (x + k), toInt));
                // The saturating narrow to int16 keeps any rounding overshoot within the int16
                // range.
                _mm256_storeu_si256 (reinterpret_cast<__m256i*> (out + k), _mm512_cvtsepi32_epi16 (q));
            }
            return top / 32767.0f;
        }

        template <int Streams>
        void matVecInt8 (const PackedMatrix& w, const float* const* x, float* const* y, const float* bias, bool relu) noexcept
        {
            // Callers must pass suitsInt8 first: the 1024-column buffer, 32-column steps and
            // four-row blocks all rely on it.
            const int cols = w.cols();
            const int rows = w.rows();
            // 64-byte alignment lets the aligned 512-bit load below read 32 int16 values at each
            // k, which is a multiple of 32.
            alignas (64) std::int16_t xq[Streams][maxQuantisedCols];
            float xScale[Streams];
            for (int s = 0; s < Streams; ++s)
                xScale[s] = quantise (x[s], cols, xq[s]);
            const std::int8_t* base = w.i8();
            const float* scales = w.scales();
            for (int r = 0; r < rows; r += 4)
            {
                __m512i acc[Streams][4];
                for (int s = 0; s < Streams; ++s)
                    for (int j = 0; j < 4; ++j)
                        acc[s][j] = _mm512_setzero_si512();
                const std::int8_t* row0 = base + (std::size_t) r * (std::size_t) cols;
                for (int k = 0; k < cols; k += 32)
                {
                    __m512i in[Streams];
                    for (int s = 0; s < Streams; ++s)
                        in[s] = _mm512_load_si512 (xq[s] + k);
                    for (int j = 0; j < 4; ++j)
                    {
                        // Widens 32 int8 weights to int16 so that madd can multiply them pairwise
                        // with the int16 inputs.
                        const __m512i weights = _mm512_cvtepi8_epi16 (
                            _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (row0 + (std::size_t) (j * cols + k))));
                        for (int s = 0; s < Streams; ++s)
                            acc[s][j] = _mm512_add_epi32 (acc[s][j], _mm512_madd_epi16 (weights, in[s]));
                    }
                }
                for (int s = 0; s < Streams; ++s)
                {
                    // The int32 lane sums become float before the cross-lane reduction, so
                    // rounding starts here.
                    __m128 sums = sumEach (_mm512_cvtepi32_ps (acc[s][0]), _mm512_cvtepi32_ps (acc[s][1]),
                                           _mm512_cvtepi32_ps (acc[s][2]), _mm512_cvtepi32_ps (acc[s][3]));
                    // Multiplying by the input's own scale undoes its quantisation; finish then
                    // applies the per-row weight scales and the bias.
                    sums = _mm_mul_ps (sums, _mm_set1_ps (xScale[s]));
                    _mm_storeu_ps (y[s] + r, finish (sums, scales, bias, r, relu));
                }
            }
        }

        // The same products on VNNI (vpdpbusd: four unsigned × signed byte
        // products summed into each int32 lane), the weights read as stored
        // (in the tiles below; a matrix that does not tile takes the path above),
        // with no widening. Each int16 input splits exactly into its low byte
        // and its high byte + 128, both unsigned:
        //   Σ w·q = Σ w·low + 256 · (Σ w·(high + 128) − 128 · Σ w).
        // Every sum is an integer one (wrapping in between; the row's total
        // is in range up to 512 columns), so the only rounding is the row
        // total's to float.
        constexpr int maxVnniCols = 512;

        __attribute__ ((target ("avx512vnni")))
        float quantiseBytes (const float* x, int cols, std::uint8_t* low, std::uint8_t* high) noexcept
        {
            alignas (64) std::int16_t q[maxVnniCols];
            // The int16 scratch buffer holds maxVnniCols values, so cols must not exceed 512,
            // which vnniLayout guarantees for tiled matrices.
            const float scale = quantise (x, cols, q);
            // Flipping the sign bit adds 32768, so the high byte after the shift is the signed
            // high byte plus 128. For example, q = −300 (0xFED4) gives low 212 and high 0x7E =
            // 126, and 212 + 256 · (126 − 128) = −300.
            const __m512i flip = _mm512_set1_epi16 ((short) 0x8000);
            for (int k = 0; k < cols; k += 32)
            {
                const __m512i v = _mm512_loadu_si512 (q + k);
                // The narrowing truncates, keeping only the low byte of each int16.
                _mm256_storeu_si256 (reinterpret_cast<__m256i*> (low + k), _mm512_cvtepi16_epi8 (v));
                _mm256_storeu_si256 (reinterpret_cast<__m256i*> (high + k),
                                     _mm512_cvtepi16_epi8 (_mm512_srli_epi16 (_mm512_xor_si512 (v, flip), 8)));
            }
            return scale;
        }

        // The matrix in VNNI tiles: each lane sums one row, so a block of 16
        // rows ends in one vector with no reduction across lanes; the inputs'
        // four bytes go to every lane. Four blocks (64 rows) at a time share
        // each broadcast.
        template <int Streams>
        __attribute__ ((target ("avx512vnni")))
        void matVecInt8Tiles (const PackedMatrix& w, const float* const* x, float* const* y, const float* bias, bool relu) noexcept
        {
            // Each pass of the row loop covers 64 rows, which is why vnniLayout requires rows to
            // be a multiple of 64.
            constexpr int blocks = 4;
            const int cols = w.cols();
            const int rows = w.rows();
            alignas (64) std::uint8_t low[Streams][maxVnniCols];
            alignas (64) std::uint8_t high[Streams][maxVnniCols];
            float xScale[Streams];
            for (int s = 0; s < Streams; ++s)
                xScale[s] = quantiseBytes (x[s], cols, low[s], high[s]);
            // A block of 16 rows occupies cols · 16 bytes. For each group of four columns, 64
            // bytes hold each row's four weights in that row's lane.
            const std::size_t blockBytes = (std::size_t) cols * 16;
            for (int r = 0; r < rows; r += 16 * blocks)
            {
                // r / 16 is the index of the first block of this pass.
                const std::int8_t* tiles = w.i8() + (std::size_t) (r / 16) * blockBytes;
                __m512i lowSum[blocks][Streams], highSum[blocks][Streams];
                for (int b = 0; b < blocks; ++b)
                    for (int s = 0; s < Streams; ++s)
                        lowSum[b][s] = highSum[b][s] = _mm512_setzero_si512();
                // Four columns per step: the four input bytes are copied as one int32 and
                // broadcast to every lane.
                for (int k = 0; k < cols; k += 4)
                {
                    __m512i inLow[Streams], inHigh[Streams];
                    for (int s = 0; s < Streams; ++s)
                    {
                        std::int32_t four;
                        // memcpy reads four unaligned bytes without breaking aliasing rules.
                        std::memcpy (&four, low[s] + k, 4);
                        inLow[s] = _mm512_set1_epi32 (four);
                        std::memcpy (&four, high[s] + k, 4);
                        inHigh[s] = _mm512_set1_epi32 (four);
                    }
                    for (int b = 0; b < blocks; ++b)
                    {
                        const __m512i weights = _mm512_loadu_si512 (tiles + (std::size_t) b * blockBytes + (std::size_t) k * 16);
                        for (int s = 0; s < Streams; ++s)
                        {
                            // vpdpbusd multiplies the unsigned input bytes by the signed weight
                            // bytes and adds the four products into the lane without saturation,
                            // so intermediate sums may wrap.
                            lowSum[b][s] = _mm512_dpbusd_epi32 (lowSum[b][s], inLow[s], weights);
                            highSum[b][s] = _mm512_dpbusd_epi32 (highSum[b][s], inHigh[s], weights);
                        }
                    }
                }
                for (int b = 0; b < blocks; ++b)
                {
                    const int first = r + 16 * b;
                    // Shifting the per-row sums by 15 multiplies them by 32768 = 256 · 128, the
                    // constant term of the byte split.
                    const __m512i offset = _mm512_slli_epi32 (_mm512_loadu_si512 (w.sums() + first), 15);
                    const __m512 rowScale = _mm512_loadu_ps (w.scales() + first);
                    for (int s = 0; s < Streams; ++s)
                    {
                        // Computes low + 256 · high − 32768 · Σw. In wrapping int32 arithmetic
                        // this yields the exact row total whenever that total fits, which is up to
                        // 512 columns.
                        const __m512i exact = _mm512_sub_epi32 (_mm512_add_epi32 (lowSum[b][s], _mm512_slli_epi32 (highSum[b][s], 8)), offset);
                        // One explicit fused step: left to the compiler, a
                        // product and the bias's sum may or may not be fused
                        // depending on the stream count, and a channel run
                        // alone would not give the bits it gets in a pair.
                        const __m512 scale = _mm512_mul_ps (_mm512_set1_ps (xScale[s]), rowScale);
                        // With a bias, the scaling and the bias are fused in one step. Without
                        // one, a plain multiply is used.
                        __m512 v = bias != nullptr ? _mm512_fmadd_ps (_mm512_cvtepi32_ps (exact), scale, _mm512_loadu_ps (bias + first))
                                                   : _mm512_mul_ps (_mm512_cvtepi32_ps (exact), scale);
                        if (relu)
                            v = _mm512_max_ps (v, _mm512_setzero_ps());
                        // Each block stores 16 consecutive outputs, rows first..first+15.
                        _mm512_storeu_ps (y[s] + first, v);
                    }
                }
            }
        }

        PackedMatrix::Layout vnniLayout (int rows, int cols, int groups) noexcept
        {
            // The tiled layout is used only for ungrouped matrices whose rows and columns are
            // multiples of 64, with at most 512 columns. For example, 128×256 is tiled and 96×256
            // keeps rows.
            return groups == 1 && rows % 64 == 0 && cols % 64 == 0 && cols <= maxVnniCols ? PackedMatrix::Layout::vnniTiles
                                                                                           : PackedMatrix::Layout::rows;
        }

        bool suitsInt8 (const PackedMatrix& w) noexcept
        {
            // These are the shapes matVecInt8 can handle: one group, 32-column steps, columns
            // within its 1024-entry buffer, and four-row blocks.
            return w.groups() == 1 && w.cols() % 32 == 0 && w.cols() <= maxQuantisedCols && w.rows() % 4 == 0;
        }

        template <typename Load>
        void matVecAny (Load load, const float* scales, const PackedMatrix& w, const float* const* x, float* const* y,
                        int streams, const float* bias, bool relu) noexcept
        {
            // Any stream count other than 2 runs as a single stream.
            if (streams == 2)
                matVecStreams<2> (load, scales, w, x, y, bias, relu);
            else
                matVecStreams<1> (load, scales, w, x, y, bias, relu);
        }

        template <bool Vnni>
        void matVec (const PackedMatrix& w, const float* const* x, float* const* y, int streams, const float* bias, bool relu) noexcept
        {
            // fp32 and fp16 need no row scales. All three int8 precisions share one path.
            switch (w.precision())
            {
                case Precision::fp32: matVecAny (LoadF32 { w.f32() }, nullptr, w, x, y, streams, bias, relu); break;
                case Precision::fp16: matVecAny (LoadF16 { w.f16() }, nullptr, w, x, y, streams, bias, relu); break;
                case Precision::int8:
                case Precision::int8GruInputs:
                case Precision::int8Grus:
                    // Only the VNNI set, built with Vnni true, takes the tiled path, and only for
                    // matrices packed in that layout.
                    if (Vnni && w.layout() == PackedMatrix::Layout::vnniTiles)
                    {
                        if (streams == 2)
                            matVecInt8Tiles<2> (w, x, y, bias, relu);
                        else
                            matVecInt8Tiles<1> (w, x, y, bias, relu);
                    }
                    else if (suitsInt8 (w))
                    {
                        if (streams == 2)
                            matVecInt8<2> (w, x, y, bias, relu);
                        else
                            matVecInt8<1> (w, x, y, bias, relu);
                    }
                    else
                    {
                        // Any other int8 shape converts each weight to float and applies the
                        // per-row scales in the float path.
                        matVecAny (LoadI8 { w.i8() }, w.scales(), w, x, y, streams, bias, relu);
                    }
                    break;
            }
        }

        // Positions × (Vectors · 16) outputs at a time: each weight vector is
        // loaded once per input channel and used for every position.
        template <int Positions, int Vectors>
        void denseBlock (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride,
                         float* out, int outStride, bool relu, bool accumulate) noexcept
        {
            // The accumulators start at the bias, or at zero. w is input-major: row c holds
            // outputs floats, and the block reads 16 · Vectors of them from its column offset.
            __m512 acc[Positions][Vectors];
            for (int v = 0; v < Vectors; ++v)
            {
                const __m512 b = bias != nullptr ? _mm512_loadu_ps (bias + 16 * v) : _mm512_setzero_ps();
                for (int p = 0; p < Positions; ++p)
                    acc[p][v] = b;
            }
            for (int c = 0; c < inputs; ++c)
            {
                __m512 weights[Vectors];
                for (int v = 0; v < Vectors; ++v)
                    weights[v] = _mm512_loadu_ps (w + (std::size_t) c * (std::size_t) outputs + 16 * v);
                for (int p = 0; p < Positions; ++p)
                {
                    // A single input value, broadcast to all lanes, multiplies the whole weight
                    // row slice.
                    const __m512 x = _mm512_set1_ps (in[(std::size_t) p * (std::size_t) inStride + (std::size_t) c]);
                    for (int v = 0; v < Vectors; ++v)
                        acc[p][v] = _mm512_fmadd_ps (x, weights[v], acc[p][v]);
                }
            }
            for (int p = 0; p < Positions; ++p)
                for (int v = 0; v < Vectors; ++v)
                {
                    float* y = out + (std::size_t) p * (std::size_t) outStride + 16 * v;
                    // With accumulate, the existing output is added before relu, so relu applies
                    // to the sum.
                    __m512 r = accumulate ? _mm512_add_ps (acc[p][v], _mm512_loadu_ps (y)) : acc[p][v];
                    _mm512_storeu_ps (y, relu ? _mm512_max_ps (r, _mm512_setzero_ps()) : r);
                }
        }

        template <int Positions, int Vectors>
        void denseOver (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride, float* out,
                        int outStride, int positions, bool relu, bool accumulate) noexcept
        {
            int p = 0;
            // Full blocks of Positions come first, then any leftover positions one at a time. For
            // example, 10 positions with blocks of 4 run two blocks and then two singles.
            for (; p + Positions <= positions; p += Positions)
                denseBlock<Positions, Vectors> (w, bias, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                                out + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
            for (; p < positions; ++p)
                denseBlock<1, Vectors> (w, bias, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                        out + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
        }

        void dense (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride, float* out,
                    int outStride, int positions, bool relu, bool accumulate) noexcept
        {
            // Outputs 64 at a time for four positions (sixteen accumulators),
            // then 32 at a time, then 16 at a time for eight positions.
            int o = 0;
            // w + o shifts to column o within every input row, while outputs stays the row stride.
            // For example, 112 outputs run one 64-wide chunk, then a 32-wide chunk at o = 64, then
            // a 16-wide chunk at o = 96.
            for (; o + 64 <= outputs; o += 64)
                denseOver<4, 4> (w + o, bias != nullptr ? bias + o : nullptr, outputs, inputs, in, inStride, out + o, outStride,
                                 positions, relu, accumulate);
            for (; o + 32 <= outputs; o += 32)
                denseOver<4, 2> (w + o, bias != nullptr ? bias + o : nullptr, outputs, inputs, in, inStride, out + o, outStride,
                                 positions, relu, accumulate);
            for (; o < outputs; o += 16)
                denseOver<8, 1> (w + o, bias != nullptr ? bias + o : nullptr, outputs, inputs, in, inStride, out + o, outStride,
                                 positions, relu, accumulate);
        }

        inline __m512 tanh16 (__m512 x) noexcept
        {
            using namespace tanhCoefficients;
            // Clamps the input to ±clamp, then evaluates an odd rational function: x times a
            // polynomial in x², divided by a polynomial in x², each in Horner form with the
            // tanhCoefficients constants.
            x = _mm512_min_ps (_mm512_max_ps (x, _mm512_set1_ps (-clamp)), _mm512_set1_ps (clamp));
            const __m512 x2 = _mm512_mul_ps (x, x);
            __m512 p = _mm512_set1_ps (a13);
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a11));
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a9));
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a7));
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a5));
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a3));
            p = _mm512_fmadd_ps (p, x2, _mm512_set1_ps (a1));
            p = _mm512_mul_ps (p, x);
            __m512 q = _mm512_set1_ps (b6);
            q = _mm512_fmadd_ps (q, x2, _mm512_set1_ps (b4));
            q = _mm512_fmadd_ps (q, x2, _mm512_set1_ps (b2));
            q = _mm512_fmadd_ps (q, x2, _mm512_set1_ps (b0));
            return _mm512_div_ps (p, q);
        }

        inline __m512 sigmoid16 (__m512 x) noexcept
        {
            const __m512 half = _mm512_set1_ps (0.5f);
            // Uses the identity sigmoid(x) = 0.5 · tanh(x / 2) + 0.5.
            return _mm512_fmadd_ps (half, tanh16 (_mm512_mul_ps (half, x)), half);
        }

        void gruUpdate (const float* gx, const float* gh, const float* h, float* hOut, int hidden) noexcept
        {
            // gx and gh each hold three hidden-wide blocks, in the order z, r, n. The new state is
            // n + z · (h − n), which equals (1 − z) · n + z · h.
            int i = 0;
            for (; i + 16 <= hidden; i += 16)
            {
                const __m512 z = sigmoid16 (_mm512_add_ps (_mm512_loadu_ps (gx + i), _mm512_loadu_ps (gh + i)));
                const __m512 r = sigmoid16 (_mm512_add_ps (_mm512_loadu_ps (gx + hidden + i), _mm512_loadu_ps (gh + hidden + i)));
                // The reset gate scales only the hidden-side candidate term before tanh.
                const __m512 n = tanh16 (_mm512_fmadd_ps (r, _mm512_loadu_ps (gh + 2 * hidden + i), _mm512_loadu_ps (gx + 2 * hidden + i)));
                _mm512_storeu_ps (hOut + i, _mm512_fmadd_ps (z, _mm512_sub_ps (_mm512_loadu_ps (h + i), n), n));
            }
            // The remaining hidden units, when hidden is not a multiple of 16, use the scalar
            // fastSigmoid and fastTanh.
            for (; i < hidden; ++i)
            {
                const float z = fastSigmoid (gx[i] + gh[i]);
                const float r = fastSigmoid (gx[hidden + i] + gh[hidden + i]);
                const float n = fastTanh (gx[2 * hidden + i] + r * gh[2 * hidden + i]);
                hOut[i] = n + z * (h[i] - n);
            }
        }

        void tanhInPlace (float* v, int count) noexcept
        {
            int i = 0;
            for (; i + 16 <= count; i += 16)
                _mm512_storeu_ps (v + i, tanh16 (_mm512_loadu_ps (v + i)));
            // The remaining count % 16 elements use the scalar fastTanh.
            for (; i < count; ++i)
                v[i] = fastTanh (v[i]);
        }

        // Both sets share dense, gruUpdate and tanhInPlace. Only the VNNI set supplies vnniLayout,
        // so only it can see matrices packed in tiles.
        const KernelSet avx512 { KernelVariant::avx512, matVec<false>, dense, gruUpdate, tanhInPlace };
        const KernelSet avx512Vnni { KernelVariant::avx512vnni, matVec<true>, dense, gruUpdate, tanhInPlace, vnniLayout };
    }

    const KernelSet* avx512Kernels() noexcept
    {
        // Returns a pointer to the file-scope set, which lives for the whole program.
        return &avx512;
    }

    const KernelSet* avx512VnniKernels() noexcept
    {
        return &avx512Vnni;
    }
}
