// The plain C++ kernels: what every CPU runs, and the yardstick of the
// vector variants in the tests.
#include "FastMath.h"
#include "Kernels.h"

#include <algorithm>

namespace brevonix::df::engine
{
    namespace
    {
        // Row r reads the input slice of its group, r / rowsPerGroup, at offset group · cols. For
        // 16 groups of 16 rows over 32 columns, row 37 is in group 2 and reads x[s] + 64. The row
        // count must divide by the group count. A row scale multiplies the finished dot product
        // before the bias is added.
        template <typename Weight>
        void matVecRows (const Weight& weightAt, const float* scales, const PackedMatrix& w, const float* const* x,
                         float* const* y, int streams, const float* bias, bool relu)
        {
            const int cols = w.cols();
            const int rowsPerGroup = w.rows() / w.groups();
            for (int r = 0; r < w.rows(); ++r)
            {
                const std::size_t rowStart = (std::size_t) r * (std::size_t) cols;
                const int inputOffset = (r / rowsPerGroup) * cols;
                for (int s = 0; s < streams; ++s)
                {
                    const float* in = x[s] + inputOffset;
                    float sum = 0.0f;
                    for (int k = 0; k < cols; ++k)
                        sum += weightAt (rowStart + (std::size_t) k) * in[k];
                    if (scales != nullptr)
                        sum *= scales[r];
                    if (bias != nullptr)
                        sum += bias[r];
                    y[s][r] = relu ? std::max (sum, 0.0f) : sum;
                }
            }
        }

        // All three int8 storages decode alike: the raw integers times the per-row scales. fp32
        // and fp16 carry no scales, so the null pointer skips that step.
        void matVec (const PackedMatrix& w, const float* const* x, float* const* y, int streams, const float* bias, bool relu) noexcept
        {
            switch (w.precision())
            {
                case Precision::fp32:
                {
                    const float* data = w.f32();
                    matVecRows ([data] (std::size_t i) { return data[i]; }, nullptr, w, x, y, streams, bias, relu);
                    break;
                }
                case Precision::fp16:
                {
                    const std::uint16_t* data = w.f16();
                    matVecRows ([data] (std::size_t i) { return floatFromHalf (data[i]); }, nullptr, w, x, y, streams, bias, relu);
                    break;
                }
                case Precision::int8:
                case Precision::int8GruInputs:
                case Precision::int8Grus:
                {
                    const std::int8_t* data = w.i8();
                    matVecRows ([data] (std::size_t i) { return (float) data[i]; }, w.scales(), w, x, y, streams, bias, relu);
                    break;
                }
            }
        }

        // w is input-major, [input][output]. Position p reads and writes at p times its own
        // stride. With accumulate, the existing output is added before the optional ReLU.
        void dense (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride, float* out,
                    int outStride, int positions, bool relu, bool accumulate) noexcept
        {
            for (int p = 0; p < positions; ++p)
            {
                const float* x = in + (std::size_t) p * (std::size_t) inStride;
                float* y = out + (std::size_t) p * (std::size_t) outStride;
                for (int o = 0; o < outputs; ++o)
                {
                    float sum = bias != nullptr ? bias[o] : 0.0f;
                    for (int c = 0; c < inputs; ++c)
                        sum += x[c] * w[(std::size_t) c * (std::size_t) outputs + (std::size_t) o];
                    if (accumulate)
                        sum += y[o];
                    y[o] = relu ? std::max (sum, 0.0f) : sum;
                }
            }
        }

        // gx and gh each hold three blocks of hidden values in the order z, r, n. r gates only the
        // recurrent part of n, and n + z·(h − n) equals (1 − z)·n + z·h.
        void gruUpdate (const float* gx, const float* gh, const float* h, float* hOut, int hidden) noexcept
        {
            for (int i = 0; i < hidden; ++i)
            {
                const float z = fastSigmoid (gx[i] + gh[i]);
                const float r = fastSigmoid (gx[hidden + i] + gh[hidden + i]);
                const float n = fastTanh (gx[2 * hidden + i] + r * gh[2 * hidden + i]);
                // h[i] is read before hOut[i] is written, so hOut may be the same buffer as h.
                hOut[i] = n + z * (h[i] - n);
            }
        }

        void tanhInPlace (float* v, int count) noexcept
        {
            for (int i = 0; i < count; ++i)
                v[i] = fastTanh (v[i]);
        }

        const KernelSet reference { KernelVariant::reference, matVec, dense, gruUpdate, tanhInPlace };
    }

    // Returns the namespace-scope object, which lives for the program's whole run.
    const KernelSet& referenceKernels() noexcept
    {
        return reference;
    }
}
