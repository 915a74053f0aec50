#pragma once

#include "PackedMatrix.h"
#include "Precision.h"

namespace brevonix::df::engine
{
    /** At most this many streams share one pass of the weights. */
    constexpr int maxStreams = 2;

    /** The engine's inner loops for one instruction set, chosen once at load.
        Every function reads its inputs before writing its outputs only where
        stated; outputs never alias inputs. */
    struct KernelSet
    {
        KernelVariant variant;

        /** y[s][r] = bias[r] + Σ_k W[r][k] · x[s][group(r) · cols + k] for each
            of `streams` streams (1 … maxStreams), one read of W for all.
            bias may be null. relu clamps the results at zero. */
        void (*matVec) (const PackedMatrix& w, const float* const* x, float* const* y, int streams,
                        const float* bias, bool relu) noexcept;

        /** A 1 × 1 convolution over positions laid out channel-minor:
            out[p·outStride + o] = bias[o] + Σ_c in[p·inStride + c] · w[c·outputs + o]
            for o < outputs (a multiple of 16), c < inputs, p < positions.
            w is inputs × outputs float32 (the weights transposed), bias may
            be null; accumulate adds the sum to what out holds instead of
            overwriting it; relu clamps the result at zero. Any small product
            fits it: the c0 pathway passes its channel-major history as w
            (bins as outputs) and its weights as in. */
        void (*dense) (const float* w, const float* bias, int outputs, int inputs, const float* in, int inStride,
                       float* out, int outStride, int positions, bool relu, bool accumulate) noexcept;

        /** One GRU step (ONNX's, linear_before_reset): gx = W x + Wb and
            gh = R h + Rb in gate order z, r, n; writes h' = (1 − z) n + z h. */
        void (*gruUpdate) (const float* gx, const float* gh, const float* h, float* hOut, int hidden) noexcept;

        /** v = tanh(v), in place. */
        void (*tanhInPlace) (float* v, int count) noexcept;

        /** The layout this set's matVec reads an int8 matrix of this shape in. */
        PackedMatrix::Layout (*int8Layout) (int rows, int cols, int groups) noexcept = rowsLayout;

        static PackedMatrix::Layout rowsLayout (int, int, int) noexcept { return PackedMatrix::Layout::rows; }
    };

    /** The kernels of a variant; null when this CPU cannot run it. */
    const KernelSet* kernelsFor (KernelVariant) noexcept;

    /** The fastest variant this CPU runs. */
    KernelVariant bestVariant() noexcept;

    // One translation unit each, built with its own instruction-set flags.
    const KernelSet& referenceKernels() noexcept;
    const KernelSet* avx2Kernels() noexcept;     // null when not built in
    const KernelSet* avx512Kernels() noexcept;
    const KernelSet* avx512VnniKernels() noexcept;
}
