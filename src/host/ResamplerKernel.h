#pragma once

#include <cstddef>
#include <vector>

namespace brevonix
{
    /** The low-pass kernel behind the rate converter: a Kaiser-windowed sinc
        in units of the lower of the two rates, pass band to 0.45 and stop
        band from 0.5 of that rate (about 100 dB down), tabulated at a fine
        phase step so that any fractional position is a linear blend of two
        adjacent rows. */
    class ResamplerKernel
    {
    public:
        static constexpr int halfLength = 64;           // taps on each side of the position
        static constexpr int length = 2 * halfLength;
        static constexpr int phases = 256;              // rows per sample step

        /** Fills the table; allocates, so only outside the audio thread. */
        void build();
        bool isBuilt() const noexcept { return ! table.empty(); }

        /** Row p (0..phases) holds h(j - halfLength + 1 - p / phases) for
            j = 0 .. length - 1: the taps for a position p / phases past a sample. */
        const float* row (int p) const noexcept { return table.data() + (std::size_t) p * length; }

        /** The continuous kernel, in samples of the lower rate. */
        static double value (double t);

    private:
        std::vector<float> table;
    };
}
