#include "host/ResamplerKernel.h"

#include <cmath>

namespace brevonix
{
    namespace
    {
        constexpr double cutoff = 0.475;   // half-way through the transition band 0.45 .. 0.5
        constexpr double beta = 10.0;      // Kaiser window shape for about 100 dB of stop band

        /** Zeroth-order modified Bessel function of the first kind, by its power series. */
        double besselI0 (double x)
        {
            double sum = 1.0, term = 1.0;
            const double q = x * x / 4.0;
            for (int k = 1; k < 64 && term > sum * 1.0e-17; ++k)
            {
                term *= q / ((double) k * k);
                sum += term;
            }
            return sum;
        }
    }

    double ResamplerKernel::value (double t)
    {
        const double u = t / halfLength;
        if (std::abs (u) >= 1.0)
            return 0.0;
        const double x = 2.0 * cutoff * t;
        const double sinc = std::abs (x) < 1.0e-12 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
        return 2.0 * cutoff * sinc * besselI0 (beta * std::sqrt (1.0 - u * u)) / besselI0 (beta);
    }

    void ResamplerKernel::build()
    {
        if (isBuilt())
            return;
        table.resize ((size_t) (phases + 1) * length);
        for (int p = 0; p <= phases; ++p)
            for (int j = 0; j < length; ++j)
                table[(size_t) p * length + (size_t) j] = (float) value (j - halfLength + 1 - (double) p / phases);
    }
}
