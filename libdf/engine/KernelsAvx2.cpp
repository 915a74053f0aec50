// AVX2 + FMA + F16C kernels. Built with those flags in a translation unit of
// their own and reached only through the function pointers of the kernel
// set, so no other code is compiled for a CPU it may not run on.
#include "FastMath.h"
#include "Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>

namespace brevonix::df::engine
{
    namespace
    {
        // Each loader turns eight weights, starting at element index i, into eight floats with
        // unaligned loads, so matVecStreams serves every storage precision.
        struct LoadF32
        {
            const float* base;
            __m256 operator() (std::size_t i) const noexcept { return _mm256_loadu_ps (base + i); }
        };

        // Eight half-precision values widened with F16C.
        struct LoadF16
        {
            const std::uint16_t* base;
            __m256 operator() (std::size_t i) const noexcept
            {
                return _mm256_cvtph_ps (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (base + i)));
            }
        };

        // Eight int8 values sign-extended to int32 and converted; the per-row scale is applied
        // after the sum, in finish.
        struct LoadI8
        {
            const std::int8_t* base;
            __m256 operator() (std::size_t i) const noexcept
            {
                return _mm256_cvtepi32_ps (_mm256_cvtepi8_epi32 (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (base + i))));
            }
        };

        // The four lanes' totals of four accumulators.
        inline __m128 sumEach (__m256 a, __m256 b, __m256 c, __m256 d) noexcept
        {
            // Each hadd adds neighbouring pairs within a 128-bit half. After three of them, the
            // low half holds a0+…+a3, b0+…+b3, c0+…+c3 and d0+…+d3, and the high half the same for
            // lanes 4 to 7. Adding the halves gives [Σa, Σb, Σc, Σd].
            const __m256 ab = _mm256_hadd_ps (a, b);
            const __m256 cd = _mm256_hadd_ps (c, d);
            const __m256 abcd = _mm256_hadd_ps (ab, cd);
            return _mm_add_ps (_mm256_castps256_ps128 (abcd), _mm256_extractf128_ps (abcd, 1));
        }

        // Adds the halves, then the upper pair onto the lower, then lane 1 onto lane 0, giving the
        // sum of all eight lanes.
        inline float sumOne (__m256 a) noexcept
        {
            __m128 s = _mm_add_ps (_mm256_castps256_ps128 (a), _mm256_extractf128_ps (a, 1));
            s = _mm_add_ps (s, _mm_movehl_ps (s, s));
            s = _mm_add_ss (s, _mm_movehdup_ps (s));
            return _mm_cvtss_f32 (s);
        }

        // Works on rows r … r + 3: applies the row scales when given (int8 weights), then the
        // bias, then the ReLU.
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
            // cols must be a multiple of 8, since each step reads eight weights and eight inputs
            // with no tail. Rows are stored one after another, cols values each.
            const int cols = w.cols();
            const int rows = w.rows();
            const int rowsPerGroup = rows / w.groups();
            int r = 0;
            // Four rows at a time only when each group splits into multiples of four, so the four
            // rows never straddle a group and share one input offset. Each input vector is loaded
            // once per step for all four rows, and each weight vector is used for every stream.
            if (rowsPerGroup % 4 == 0)
            {
                for (; r < rows; r += 4)
                {
                    // Group g of rows reads the g-th slice of cols inputs: with 64 rows in 2
                    // groups, row 40 reads x[cols … 2·cols − 1].
                    const int inputOffset = (r / rowsPerGroup) * cols;
                    const std::size_t row0 = (std::size_t) r * (std::size_t) cols;
                    __m256 acc[Streams][4];
                    for (int s = 0; s < Streams; ++s)
                        for (int j = 0; j < 4; ++j)
                            acc[s][j] = _mm256_setzero_ps();
                    for (int k = 0; k < cols; k += 8)
                    {
                        __m256 in[Streams];
                        for (int s = 0; s < Streams; ++s)
                            in[s] = _mm256_loadu_ps (x[s] + inputOffset + k);
                        for (int j = 0; j < 4; ++j)
                        {
                            const __m256 weights = load (row0 + (std::size_t) (j * cols + k));
                            for (int s = 0; s < Streams; ++s)
                                acc[s][j] = _mm256_fmadd_ps (weights, in[s], acc[s][j]);
                        }
                    }
                    for (int s = 0; s < Streams; ++s)
                        _mm_storeu_ps (y[s] + r, finish (sumEach (acc[s][0], acc[s][1], acc[s][2], acc[s][3]), scales, bias, r, relu));
                }
                return;
            }
            // Otherwise one row at a time, summed with sumOne.
            for (; r < rows; ++r)
            {
                const int inputOffset = (r / rowsPerGroup) * cols;
                const std::size_t row0 = (std::size_t) r * (std::size_t) cols;
                __m256 acc[Streams];
                for (int s = 0; s < Streams; ++s)
                    acc[s] = _mm256_setzero_ps();
                for (int k = 0; k < cols; k += 8)
                {
                    const __m256 weights = load (row0 + (std::size_t) k);
                    for (int s = 0; s < Streams; ++s)
                        acc[s] = _mm256_fmadd_ps (weights, _mm256_loadu_ps (x[s] + inputOffset + k), acc[s]);
                }
                for (int s = 0; s < Streams; ++s)
                {
                    float sum = sumOne (acc[s]);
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
        // (vpmaddwd) summed exactly in int32, fewer instructions than
        // converting every weight to float. The rounding is 1.5e-5 of the
        // largest input, far below the int8 weights' own.
        constexpr int maxQuantisedCols = 1024;

        // cols must be a multiple of 16 and at most maxQuantisedCols; suitsInt8 checks both before
        // the integer path is taken.
        float quantise (const float* x, int cols, std::int16_t* out) noexcept
        {
            const __m256 magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff));
            const __m256 infinity = _mm256_set1_ps (std::numeric_limits<float>::infinity());
            __m256 largest = _mm256_setzero_ps();
            __m256 nonFinite = _mm256_setzero_ps();
            for (int k = 0; k < cols; k += 8)
            {
                const __m256 a = _mm256_and_ps (_mm256_loadu_ps (x + k), magnitude);
                // The unordered not-less-than compare is true for infinity and for NaN.
                nonFinite = _mm256_or_ps (nonFinite, _mm256_cmp_ps (a, infinity, _CMP_NLT_UQ));   // NaN or infinite
                largest = _mm256_max_ps (largest, a);
            }
            __m128 m = _mm_max_ps (_mm256_castps256_ps128 (largest), _mm256_extractf128_ps (largest, 1));
            m = _mm_max_ps (m, _mm_movehl_ps (m, m));
            m = _mm_max_ss (m, _mm_movehdup_ps (m));
            const float top = _mm_cvtss_f32 (m);
            const bool bad = _mm256_movemask_ps (nonFinite) != 0;
            if (bad || ! (top > 0.0f))
            {
                for (int k = 0; k < cols; ++k)
                    out[k] = 0;
                // All zero: the products are; anything non-finite comes out NaN.
                return bad ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            }
            // Scales so that top maps to 32767. With top = 2, an input of 1 becomes 16383.5, which
            // the current rounding mode (round to nearest even by default) turns into 16384. The
            // returned 2 / 32767 brings the integer products back to the inputs' scale.
            const __m256 toInt = _mm256_set1_ps (32767.0f / top);
            for (int k = 0; k < cols; k += 16)
            {
                // Sixteen values per step, which is why cols must be a multiple of 16.
                const __m256i lo = _mm256_cvtps_epi32 (_mm256_mul_ps (_mm256_loadu_ps (x + k), toInt));
                const __m256i hi = _mm256_cvtps_epi32 (_mm256_mul_ps (_mm256_loadu_ps (x + k + 8), toInt));
                // packs works per 128-bit lane: put the quarters back in order.
                const __m256i packed = _mm256_permute4x64_epi64 (_mm256_packs_epi32 (lo, hi), 0xd8);
                _mm256_storeu_si256 (reinterpret_cast<__m256i*> (out + k), packed);
            }
            return top / 32767.0f;
        }

        template <int Streams>
        void matVecInt8 (const PackedMatrix& w, const float* const* x, float* const* y, const float* bias, bool relu) noexcept
        {
            const int cols = w.cols();
            const int rows = w.rows();
            // 2 KiB of stack per stream: maxQuantisedCols values of 2 bytes each.
            alignas (32) std::int16_t xq[Streams][maxQuantisedCols];
            float xScale[Streams];
            for (int s = 0; s < Streams; ++s)
                xScale[s] = quantise (x[s], cols, xq[s]);
            const std::int8_t* base = w.i8();
            const float* scales = w.scales();
            for (int r = 0; r < rows; r += 4)
            {
                __m256i acc[Streams][4];
                for (int s = 0; s < Streams; ++s)
                    for (int j = 0; j < 4; ++j)
                        acc[s][j] = _mm256_setzero_si256();
                const std::int8_t* row0 = base + (std::size_t) r * (std::size_t) cols;
                // Sixteen int8 weights per row are widened to int16; madd multiplies them with
                // sixteen quantised inputs and adds neighbouring pairs into eight int32 lanes. A
                // lane gains at most 2 · 128 · 32767 ≈ 8.4 million per step over at most 1024 / 16
                // = 64 steps, about 537 million in all. That stays under the int32 limit, so the
                // sums are exact.
                for (int k = 0; k < cols; k += 16)
                {
                    __m256i in[Streams];
                    for (int s = 0; s < Streams; ++s)
                        in[s] = _mm256_loadu_si256 (reinterpret_cast<const __m256i*> (xq[s] + k));
                    for (int j = 0; j < 4; ++j)
                    {
                        const __m256i weights = _mm256_cvtepi8_epi16 (
                            _mm_loadu_si128 (reinterpret_cast<const __m128i*> (row0 + (std::size_t) (j * cols + k))));
                        for (int s = 0; s < Streams; ++s)
                            acc[s][j] = _mm256_add_epi32 (acc[s][j], _mm256_madd_epi16 (weights, in[s]));
                    }
                }
                for (int s = 0; s < Streams; ++s)
                {
                    __m128 sums = sumEach (_mm256_cvtepi32_ps (acc[s][0]), _mm256_cvtepi32_ps (acc[s][1]),
                                           _mm256_cvtepi32_ps (acc[s][2]), _mm256_cvtepi32_ps (acc[s][3]));
                    // Multiplies the integer sums by the input scale; finish then applies each
                    // row's weight scale and the bias.
                    sums = _mm_mul_ps (sums, _mm_set1_ps (xScale[s]));
                    _mm_storeu_ps (y[s] + r, finish (sums, scales, bias, r, relu));
                }
            }
        }

        // The integer path needs a single input slice, whole 16-column steps, room in the
        // quantisation buffer and whole four-row blocks; any other int8 matrix goes through the
        // float path.
        bool suitsInt8 (const PackedMatrix& w) noexcept
        {
            return w.groups() == 1 && w.cols() % 16 == 0 && w.cols() <= maxQuantisedCols && w.rows() % 4 == 0;
        }

        template <typename Load>
        void matVecAny (Load load, const float* scales, const PackedMatrix& w, const float* const* x, float* const* y,
                        int streams, const float* bias, bool relu) noexcept
        {
            // Any stream count other than 2 runs as one stream.
            if (streams == 2)
                matVecStreams<2> (load, scales, w, x, y, bias, relu);
            else
                matVecStreams<1> (load, scales, w, x, y, bias, relu);
        }

        void matVec (const PackedMatrix& w, const float* const* x, float* const* y, int streams, const float* bias, bool relu) noexcept
        {
            // All three int8 precisions are read here as int8 rows with per-row scales.
            switch (w.precision())
            {
                case Precision::fp32: matVecAny (LoadF32 { w.f32() }, nullptr, w, x, y, streams, bias, relu); break;
                case Precision::fp16: matVecAny (LoadF16 { w.f16() }, nullptr, w, x, y, streams, bias, relu); break;
                case Precision::int8:
                case Precision::int8GruInputs:
                case Precision::int8Grus:
                    if (suitsInt8 (w))
                    {
                        if (streams == 2)
                            matVecInt8<2> (w, x, y, bias, relu);
                        else
                            matVecInt8<1> (w, x, y, bias, relu);
                    }
                    else
                    {
                        matVecAny (LoadI8 { w.i8() }, w.scales(), w, x, y, streams, bias, relu);
                    }
                    break;
            }
        }

        // Positions × (Vectors · 8) outputs at a time: each weight vector is
        // loaded once per input channel and used for every position.
        template <int Positions, int Vectors>
        void denseBlock (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride,
                         float* out, int outStride, bool relu, bool accumulate) noexcept
        {
            // The accumulators start from the bias, so it is added once per output.
            __m256 acc[Positions][Vectors];
            for (int v = 0; v < Vectors; ++v)
            {
                const __m256 b = bias != nullptr ? _mm256_loadu_ps (bias + 8 * v) : _mm256_setzero_ps();
                for (int p = 0; p < Positions; ++p)
                    acc[p][v] = b;
            }
            for (int c = 0; c < inputs; ++c)
            {
                __m256 weights[Vectors];
                // w is inputs × outputs, so one input channel's weights for these outputs are
                // contiguous. They are loaded once and used for every position.
                for (int v = 0; v < Vectors; ++v)
                    weights[v] = _mm256_loadu_ps (w + (std::size_t) c * (std::size_t) outputs + 8 * v);
                for (int p = 0; p < Positions; ++p)
                {
                    // The input value is broadcast to all eight lanes.
                    const __m256 x = _mm256_broadcast_ss (in + (std::size_t) p * (std::size_t) inStride + c);
                    for (int v = 0; v < Vectors; ++v)
                        acc[p][v] = _mm256_fmadd_ps (x, weights[v], acc[p][v]);
                }
            }
            for (int p = 0; p < Positions; ++p)
                for (int v = 0; v < Vectors; ++v)
                {
                    float* y = out + (std::size_t) p * (std::size_t) outStride + 8 * v;
                    // With accumulate, the existing output is added before the ReLU, so the clamp
                    // applies to the total.
                    __m256 r = accumulate ? _mm256_add_ps (acc[p][v], _mm256_loadu_ps (y)) : acc[p][v];
                    _mm256_storeu_ps (y, relu ? _mm256_max_ps (r, _mm256_setzero_ps()) : r);
                }
        }

        void dense (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride, float* out,
                    int outStride, int positions, bool relu, bool accumulate) noexcept
        {
            // Four output vectors (32 outputs) for two positions: twelve registers.
            for (int o = 0; o < outputs; o += 32)
            {
                const float* wo = w + o;
                const float* bo = bias != nullptr ? bias + o : nullptr;
                float* yo = out + o;
                int p = 0;
                // Since outputs is a multiple of 16, a remainder under 32 is exactly 16. It is
                // done as two vectors for four positions at a time: eight accumulators and two
                // weight vectors. With 16 outputs only that path runs; with 64, the four-vector
                // path runs twice.
                if (outputs - o >= 32)
                {
                    for (; p + 2 <= positions; p += 2)
                        denseBlock<2, 4> (wo, bo, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                          yo + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
                    for (; p < positions; ++p)
                        denseBlock<1, 4> (wo, bo, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                          yo + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
                }
                else
                {
                    for (; p + 4 <= positions; p += 4)
                        denseBlock<4, 2> (wo, bo, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                          yo + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
                    for (; p < positions; ++p)
                        denseBlock<1, 2> (wo, bo, outputs, inputs, in + (std::size_t) p * (std::size_t) inStride, inStride,
                                          yo + (std::size_t) p * (std::size_t) outStride, outStride, relu, accumulate);
                }
            }
        }

        inline __m256 tanh8 (__m256 x) noexcept
        {
            using namespace tanhCoefficients;
            // Uses the same clamp and coefficients as fastTanh, but with fused multiply-adds, so
            // results can differ from it in the last bits.
            x = _mm256_min_ps (_mm256_max_ps (x, _mm256_set1_ps (-clamp)), _mm256_set1_ps (clamp));
            const __m256 x2 = _mm256_mul_ps (x, x);
            __m256 p = _mm256_set1_ps (a13);
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a11));
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a9));
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a7));
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a5));
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a3));
            p = _mm256_fmadd_ps (p, x2, _mm256_set1_ps (a1));
            p = _mm256_mul_ps (p, x);
            __m256 q = _mm256_set1_ps (b6);
            q = _mm256_fmadd_ps (q, x2, _mm256_set1_ps (b4));
            q = _mm256_fmadd_ps (q, x2, _mm256_set1_ps (b2));
            q = _mm256_fmadd_ps (q, x2, _mm256_set1_ps (b0));
            return _mm256_div_ps (p, q);
        }

        inline __m256 sigmoid8 (__m256 x) noexcept
        {
            const __m256 half = _mm256_set1_ps (0.5f);
            // Computes 0.5 · tanh(x / 2) + 0.5 in one fused multiply-add.
            return _mm256_fmadd_ps (half, tanh8 (_mm256_mul_ps (half, x)), half);
        }

        void gruUpdate (const float* gx, const float* gh, const float* h, float* hOut, int hidden) noexcept
        {
            int i = 0;
            for (; i + 8 <= hidden; i += 8)
            {
                // Gates z, r and n sit at offsets 0, hidden and 2 · hidden of gx and gh. r scales
                // the whole recurrent n term, including its bias, which is the linear_before_reset
                // form.
                const __m256 z = sigmoid8 (_mm256_add_ps (_mm256_loadu_ps (gx + i), _mm256_loadu_ps (gh + i)));
                const __m256 r = sigmoid8 (_mm256_add_ps (_mm256_loadu_ps (gx + hidden + i), _mm256_loadu_ps (gh + hidden + i)));
                const __m256 n = tanh8 (_mm256_fmadd_ps (r, _mm256_loadu_ps (gh + 2 * hidden + i), _mm256_loadu_ps (gx + 2 * hidden + i)));
                // n + z · (h − n) equals (1 − z) n + z h, computed with one fused operation.
                _mm256_storeu_ps (hOut + i, _mm256_fmadd_ps (z, _mm256_sub_ps (_mm256_loadu_ps (h + i), n), n));
            }
            // The last hidden % 8 units go through the scalar functions of FastMath.h.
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
            for (; i + 8 <= count; i += 8)
                _mm256_storeu_ps (v + i, tanh8 (_mm256_loadu_ps (v + i)));
            for (; i < count; ++i)
                v[i] = fastTanh (v[i]);
        }

        // int8Layout is left out, so it keeps its default rowsLayout, matching this matVec's
        // reading of int8 rows one after another.
        const KernelSet avx2 { KernelVariant::avx2, matVec, dense, gruUpdate, tanhInPlace };
    }

    const KernelSet* avx2Kernels() noexcept
    {
        // The set is a static object of this translation unit, so the pointer stays valid for the
        // life of the program.
        return &avx2;
    }
}
