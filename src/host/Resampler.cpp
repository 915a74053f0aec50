/*
 * Implements both conversion directions on one buffer with an exact fractional position.
 * Gathering: push appends inputs to a history, and pull computes each output as a blended-kernel
 * dot product over the taps around its position, then drops history nothing can reach any more.
 * Spreading: push adds each scaled input's kernel into output accumulators, and pull copies out
 * the accumulators no later input can still touch. position and remainder carry the time across
 * calls, and available and inputNeededFor derive their counts from that same pair. Until prepare
 * has run, no call produces output.
 */
#include "host/Resampler.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace brevonix
{
    namespace
    {
        constexpr int half = ResamplerKernel::halfLength;
        constexpr int taps = ResamplerKernel::length;

        // Clamps a 64-bit count into int, so a negative shortfall reads as 0.
        int toCount (std::int64_t n) noexcept
        {
            return (int) std::clamp<std::int64_t> (n, 0, INT_MAX);
        }

        // Rounds a / b up for positive b; for negative a, truncation toward zero already rounds
        // up, e.g. -5 / 2 gives -2.
        std::int64_t ceilDiv (std::int64_t a, std::int64_t b) noexcept
        {
            return a >= 0 ? (a + b - 1) / b : -((-a) / b);
        }

        /** Dot product of one kernel row with the inputs, in eight partial sums the compiler can keep in vector registers. */
        float dot (const float* x, const float* row) noexcept
        {
            float sums[8] = {};
            // taps is 128, a multiple of 8, so the loop needs no tail.
            for (int j = 0; j < taps; j += 8)
                for (int k = 0; k < 8; ++k)
                    sums[k] += x[j + k] * row[j + k];
            return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
        }
    }

    void Resampler::prepare (const ResamplerKernel& k, std::int64_t outputStep, std::int64_t timeUnit, std::int64_t offset, int maxPush)
    {
        kernel = &k;
        step = std::max<std::int64_t> (1, outputStep);
        unit = std::max<std::int64_t> (1, timeUnit);
        // An output step of at most one input means more outputs than inputs, so outputs gather
        // the lower-rate input; otherwise each input spreads.
        gathering = step <= unit;
        maxPush = std::max (1, maxPush);

        if (gathering)
        {
            startOffset = std::clamp<std::int64_t> (offset, 0, unit - 1);
            // Room for the kept history (the initial silence, then about taps inputs between
            // pulls) plus maxPush new inputs, with slack.
            buffer.assign ((size_t) maxPush + 2 * taps + 64, 0.0f);
            gain = 1.0f;
        }
        else
        {
            startOffset = std::clamp<std::int64_t> (offset, -(step - 1), 0);
            // One push of maxPush inputs moves the output position at most this far; the buffer
            // adds room for the kernel's span and the leading outputs.
            const auto outputsPerPush = ceilDiv ((std::int64_t) maxPush * unit, step) + 1;
            buffer.assign ((size_t) outputsPerPush + 4 * taps + 64, 0.0f);
            // The kernel sums to about 1 over lower-rate samples, and each output receives step /
            // unit inputs; e.g. step 3, unit 1 (input time 3k per output) scales each input by
            // 1/3.
            gain = (float) ((double) unit / (double) step);
        }
        reset();
    }

    void Resampler::reset() noexcept
    {
        std::fill (buffer.begin(), buffer.end(), 0.0f);
        if (gathering)
        {
            // Silence stands for the inputs before the first one.
            held = half;
            position = half;
            remainder = startOffset;
            leadingOutputs = 0;
        }
        else
        {
            // Input 0 lands at output time -offset / step; its spread reaches
            // half - 1 outputs before output 0, which are discarded.
            held = 0;
            position = half - 1;
            // startOffset is at most 0, so remainder starts in [0, step - 1].
            remainder = -startOffset;
            leadingOutputs = half - 1;
        }
    }

    int Resampler::inputNeededFor (int outputs) const noexcept
    {
        if (outputs <= 0 || kernel == nullptr)
            return 0;
        if (gathering)
        {
            // Whole input index of the last requested output; that output needs the history to
            // reach index last + half.
            const auto last = position + (remainder + (std::int64_t) (outputs - 1) * step) / unit;
            return toCount (last + half + 1 - held);
        }
        // position must reach this before `outputs` accumulators beyond the leading ones lie below
        // the next spread's first index, position - half + 1.
        const auto target = (std::int64_t) outputs + leadingOutputs + half - 1;
        if (position >= target)
            return 0;
        // Each input adds unit to remainder over step; the smallest m with m * unit >= (target -
        // position) * step - remainder brings position to target.
        return toCount (ceilDiv ((target - position) * step - remainder, unit));
    }

    int Resampler::available() const noexcept
    {
        if (kernel == nullptr)
            return 0;
        return gathering ? availableGathering() : availableSpreading();
    }

    int Resampler::availableGathering() const noexcept
    {
        // Output k needs inputs through floor((position * unit + remainder + k * step) / unit) +
        // half, so k * step may not exceed this numerator. E.g. unit 2, step 1, remainder 0 and
        // held = position + half + 1 give 1, so 2 outputs.
        const auto numerator = ((std::int64_t) held - half - position) * unit - 1 - remainder;
        return numerator < 0 ? 0 : toCount (numerator / step + 1);
    }

    int Resampler::availableSpreading() const noexcept
    {
        // Accumulators below position - half + 1 get nothing from later inputs; leading ones not
        // yet discarded are not counted.
        return toCount (position - half + 1 - leadingOutputs);
    }

    void Resampler::blendRows (std::int64_t fraction, std::int64_t denominator, const float*& lower, const float*& upper, float& weight) const noexcept
    {
        const double x = (double) fraction * ResamplerKernel::phases / (double) denominator;
        // Clamping p keeps row p + 1 within the phases + 1 rows; e.g. fraction 1 over 3 gives x
        // 85.33, rows 85 and 86, weight 0.33.
        const int p = std::clamp ((int) x, 0, ResamplerKernel::phases - 1);
        lower = kernel->row (p);
        upper = kernel->row (p + 1);
        weight = (float) (x - p);
    }

    int Resampler::push (const float* input, int n) noexcept
    {
        if (kernel == nullptr || n <= 0)
            return 0;

        if (gathering)
        {
            // Takes only what fits behind the history; the return value tells the caller the rest
            // was refused.
            const int taken = std::min (n, (int) buffer.size() - held);
            std::memcpy (buffer.data() + held, input, (size_t) taken * sizeof (float));
            held += taken;
            return taken;
        }

        int taken = 0;
        for (; taken < n; ++taken)
        {
            // This input's spread ends at position + half, which must lie inside the buffer.
            if (position + half + 1 > (std::int64_t) buffer.size())
                break;   // no room until the finished outputs are pulled

            const float* lower;
            const float* upper;
            float weight;
            blendRows (remainder, step, lower, upper, weight);
            const float g = gain * input[taken];
            const float gLower = g * (1.0f - weight), gUpper = g * weight;
            // Tap j lands on accumulator position - half + 1 + j, matching the row's offset j -
            // half + 1 - fraction.
            float* out = buffer.data() + (position - half + 1);
            for (int j = 0; j < taps; ++j)
                out[j] += gLower * lower[j] + gUpper * upper[j];

            // Each input moves unit / step outputs on; position advances when the fraction reaches
            // a whole output.
            remainder += unit;
            if (remainder >= step)
            {
                remainder -= step;
                ++position;
            }
        }
        return taken;
    }

    int Resampler::pull (float* output, int n) noexcept
    {
        if (n <= 0)
            return 0;
        const int made = kernel == nullptr ? 0 : (gathering ? pullGathering (output, n) : pullSpreading (output, n));
        std::fill (output + made, output + n, 0.0f);
        return made;
    }

    int Resampler::pullGathering (float* output, int n) noexcept
    {
        const int made = std::min (n, availableGathering());
        for (int k = 0; k < made; ++k)
        {
            const float* lower;
            const float* upper;
            float weight;
            blendRows (remainder, unit, lower, upper, weight);
            const float* x = buffer.data() + (position - half + 1);
            const float a = dot (x, lower), b = dot (x, upper);
            output[k] = a + weight * (b - a);

            remainder += step;
            // step <= unit when gathering, so position advances by 0 or 1 per output.
            position += remainder / unit;
            remainder %= unit;
        }

        // Only the inputs the next output reaches back to are kept.
        const int drop = (int) std::clamp<std::int64_t> (position - half + 1, 0, held);
        if (drop > 0)
        {
            std::memmove (buffer.data(), buffer.data() + drop, (size_t) (held - drop) * sizeof (float));
            held -= drop;
            position -= drop;
        }
        return made;
    }

    void Resampler::dropSpread (int n) noexcept
    {
        // Accumulators in use end where the next input's spread ends.
        const int inUse = (int) std::min<std::int64_t> (position + half + 1, (std::int64_t) buffer.size());
        n = std::clamp (n, 0, inUse);
        if (n == 0)
            return;
        std::memmove (buffer.data(), buffer.data() + n, (size_t) (inUse - n) * sizeof (float));
        // Zeroing the vacated tail lets later spreads add onto silence.
        std::fill (buffer.data() + (inUse - n), buffer.data() + inUse, 0.0f);
        position -= n;
    }

    int Resampler::pullSpreading (float* output, int n) noexcept
    {
        if (leadingOutputs > 0)
        {
            // Leading accumulators are discarded only once finished, so no partial sum is lost.
            const int finished = toCount (position - half + 1);
            const int dropped = std::min (leadingOutputs, finished);
            dropSpread (dropped);
            leadingOutputs -= dropped;
        }
        const int made = std::min (n, availableSpreading());
        // With the leading ones gone, the finished accumulators start at index 0.
        std::memcpy (output, buffer.data(), (size_t) made * sizeof (float));
        dropSpread (made);
        return made;
    }
}
