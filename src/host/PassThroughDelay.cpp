#include "host/PassThroughDelay.h"

#include <algorithm>
#include <cmath>

namespace brevonix
{
    void PassThroughDelay::prepare (int channels, int delaySamples)
    {
        lines.resize ((size_t) std::max (0, channels));
        for (auto& line : lines)
        {
            line.samples.assign ((size_t) std::max (1, delaySamples), 0.0f);
            line.position = 0;
        }
    }

    void PassThroughDelay::process (int channel, const float* in, float* out, int n) noexcept
    {
        if (channel < 0 || channel >= (int) lines.size())
            return;

        // Reads the delayed sample (when there is somewhere to put it) before
        // writing the new one over it, so in and out may be the same buffer.
        auto& line = lines[(size_t) channel];
        const int length = (int) line.samples.size();
        float* samples = line.samples.data();
        int position = line.position;
        for (int i = 0; i < n; ++i)
        {
            // Audio nothing processes may still not carry NaN or infinity.
            const float x = std::isfinite (in[i]) ? in[i] : 0.0f;
            if (out != nullptr)
                out[i] = samples[position];
            samples[position] = x;
            if (++position == length)
                position = 0;
        }
        line.position = position;
    }

    void PassThroughDelay::write (int channel, const float* in, int n) noexcept
    {
        process (channel, in, nullptr, n);
    }

    void PassThroughDelay::clear() noexcept
    {
        for (auto& line : lines)
        {
            std::fill (line.samples.begin(), line.samples.end(), 0.0f);
            line.position = 0;
        }
    }
}
