#pragma once

namespace brevonix::df::engine
{
    /** How the large matrices (GRUs, grouped linear layers) are stored. The
        arithmetic is float32 throughout; smaller storage means fewer bytes
        read per frame. */
    enum class Precision
    {
        fp32,
        fp16,   // IEEE half, rounded to nearest even
        int8,   // symmetric, one scale per output row
        int8GruInputs,  // the GRUs' input matrices in int8, everything else in fp16: the frame
                        // itself reads half the bytes, and the recurrent products, done ahead
                        // of it, keep their precision
        int8Grus        // both GRU matrices in int8, everything else in fp16
    };

    /** The instruction sets the kernels come in. */
    enum class KernelVariant
    {
        reference,   // plain C++: any CPU, and the tests' yardstick
        avx2,        // AVX2 + FMA + F16C
        avx512,      // AVX-512 F/BW on top of those
        avx512vnni   // the same, with the int8 products on VNNI's byte dot products
    };

    const char* nameOf (Precision) noexcept;
    const char* nameOf (KernelVariant) noexcept;
}
