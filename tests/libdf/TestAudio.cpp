/*
 * Helpers for the library's audio tests. readWav walks the RIFF chunks of a WAV file and returns
 * mono 16-bit PCM samples as floats. bestLag finds the delay between a reference and an output by
 * cross-correlation, and alignedTo cuts the output at that delay to the reference's length. siSdr
 * then scores the aligned output against the reference. The three scoring helpers compare only
 * over the overlap of the signals, so unequal lengths are accepted.
 */
#include "TestAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brevonix::dftest
{
    std::vector<float> readWav (const std::string& path)
    {
        std::ifstream file (path, std::ios::binary);
        // The whole file is read into memory. A path that cannot be opened gives no bytes, which
        // fails the size check below.
        const std::vector<char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
            return {};

        // memcpy avoids unaligned reads from the byte buffer. Values come out in host byte order.
        auto u32 = [&] (size_t at) { std::uint32_t v; std::memcpy (&v, bytes.data() + at, 4); return v; };
        auto u16 = [&] (size_t at) { std::uint16_t v; std::memcpy (&v, bytes.data() + at, 2); return v; };

        int channels = 0, bits = 0;
        // Each chunk is an 8-byte header (4-byte id, 4-byte payload size) followed by its payload.
        // The loop stops once a whole header no longer fits.
        for (size_t at = 12; at + 8 <= bytes.size();)
        {
            const std::uint32_t size = u32 (at + 4);
            if (std::memcmp (bytes.data() + at, "fmt ", 4) == 0)
            {
                // Channel count sits 2 bytes into the fmt payload (8 + 2 = 10). Bits per sample
                // sits 14 bytes in (8 + 14 = 22).
                channels = u16 (at + 10);
                bits = u16 (at + 22);
            }
            else if (std::memcmp (bytes.data() + at, "data", 4) == 0 && channels == 1 && bits == 16)
            {
                // The count is clamped to the bytes actually present, so a truncated data chunk is
                // read only as far as the file goes. A declared 1000 bytes with 600 left gives 300
                // samples.
                const size_t count = std::min<size_t> (size, bytes.size() - at - 8) / 2;
                std::vector<float> samples (count);
                for (size_t i = 0; i < count; ++i)
                    samples[i] = (float) (std::int16_t) u16 (at + 8 + 2 * i) / 32768.0f;
                return samples;
            }
            // Chunks are padded to an even length, so a 13-byte payload advances the position by 8
            // + 13 + 1 = 22.
            at += 8 + size + (size & 1);
        }
        // Reached when there is no data chunk, or when the data chunk comes before a mono 16-bit
        // fmt chunk.
        return {};
    }

    double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate)
    {
        const size_t n = std::min (reference.size(), estimate.size());
        double dot = 0.0, energy = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            dot += (double) reference[i] * estimate[i];
            energy += (double) reference[i] * reference[i];
        }
        // alpha is the least-squares gain that fits the reference to the estimate, which makes the
        // score ignore overall level. For reference {1, 0} and estimate {0.5, 0.5}: dot 0.5,
        // energy 1, alpha 0.5, target 0.25, error 0.25, giving 0 dB.
        const double alpha = dot / std::max (energy, 1e-20);
        double target = 0.0, error = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            const double s = alpha * reference[i];
            target += s * s;
            error += (s - estimate[i]) * (s - estimate[i]);
        }
        // The 1e-20 floors keep the logarithm finite for a silent reference or a perfect match.
        return 10.0 * std::log10 (std::max (target, 1e-20) / std::max (error, 1e-20));
    }

    int bestLag (const std::vector<float>& x, const std::vector<float>& y, int maxLag)
    {
        int best = 0;
        double bestScore = -1e300;
        // An empty range (maxLag below 0) returns 0. Because the comparison is strict, a tie keeps
        // the smaller lag.
        for (int lag = 0; lag <= maxLag; ++lag)
        {
            double score = 0.0;
            // The summed overlap shrinks as lag grows, since y is shifted left by lag samples.
            for (size_t i = 0; i + (size_t) lag < y.size() && i < x.size(); ++i)
                score += (double) x[i] * y[i + (size_t) lag];
            if (score > bestScore)
            {
                bestScore = score;
                best = lag;
            }
        }
        return best;
    }

    std::vector<float> alignedTo (const std::vector<float>& x, const std::vector<float>& y, int lag)
    {
        // A lag at or past y's end leaves nothing to align.
        if ((size_t) lag >= y.size())
            return {};
        // For x of 1000, y of 1100 and lag 150: n = min(1000, 950) = 950 samples.
        const size_t n = std::min (x.size(), y.size() - (size_t) lag);
        return std::vector<float> (y.begin() + lag, y.begin() + lag + (long) n);
    }
}
