/*
 * Computes, hop by hop, the reference band-energy and complex-bin features that the tests feed to
 * the networks. The constructor precomputes the window, the widths that group the lowest spectrum
 * bins into erbBands bands, and the starting values of the running states. push windows the
 * previous and the current hop together, transforms them with pocketfft and updates exponentially
 * smoothed states, so every output depends on all earlier hops. computeFeatures drives one fresh
 * instance over consecutive hops, so its results depend on where firstHop starts.
 */
#include "ReferenceFeatures.h"

#include <pocketfft_hdronly.hpp>

#include <cmath>
#include <complex>

namespace brevonix::test
{
    // memory starts as one hop of zeros, so the first push windows silence in its first half.
    ReferenceFeatures::ReferenceFeatures() : memory (hop, 0.0f)
    {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < 960; ++i)
        {
            const double s = std::sin (pi * (i + 0.5) / 960.0);
            // w[i] = sin(pi/2 * sin^2(pi*(i+0.5)/960)), symmetric over the 960 points.
            window[std::size_t (i)] = float (std::sin (pi / 2.0 * s * s));
        }

        const float scale = 9.265f, unit = 228.84552f, nyquist = 104.87424f;
        const float low = scale * std::log1p (0.0f), high = scale * std::log1p (nyquist);
        // The span is split into 32 equal steps, so i = erbBands lands exactly on high.
        const float step = (high - low) * 0.03125f;
        long previous = 0;
        int carry = 0, sum = 0;
        // Each band's width is the gap between consecutive rounded edges; widths under 2 are
        // raised to 2 and the shortfall is carried into the next band. With edges 1 and 2, the
        // first band gets 1, raised to 2 with carry 1, and the second gets (2-1)-1 = 0, raised to
        // 2 with carry 2.
        for (int i = 1; i <= erbBands; ++i)
        {
            const float f = std::expm1 ((low + step * float (i)) / scale) * unit;
            const long edge = std::lround (f / 50.0f);
            int width = int (edge - previous) - carry;
            carry = width < 2 ? 2 - width : 0;
            width = std::max (width, 2);
            widths[std::size_t (i - 1)] = width;
            previous = edge;
        }
        // Trimming keeps the widths summing to at most bins, so the running index k in push never
        // leaves the 481-bin spectrum.
        widths.back() += 1;
        for (int w : widths)
            sum += w;
        if (sum > bins)
            widths.back() -= sum - bins;

        // The starting band states fall linearly from -60 dB for band 0 to -90 dB for band 31, and
        // the magnitude states fall from 0.001 for bin 0 to 0.0001 for bin 95.
        for (int b = 0; b < erbBands; ++b)
            erbState[std::size_t (b)] = -60.0f - (30.0f * float (b)) / 31.0f;
        for (int k = 0; k < dfBins; ++k)
            unitState[std::size_t (k)] = 0.001f - (0.0009f * float (k)) / 95.0f;
    }

    void ReferenceFeatures::push (const float* samples, float* erbOut, float* complexOut)
    {
        // The frame holds the previous hop and then the current one, each windowed; memory is
        // overwritten only afterwards, so consecutive frames overlap by one hop.
        std::array<float, 960> frame {};
        for (int i = 0; i < hop; ++i)
        {
            frame[std::size_t (i)] = memory[std::size_t (i)] * window[std::size_t (i)];
            frame[std::size_t (hop + i)] = samples[i] * window[std::size_t (hop + i)];
        }
        std::copy (samples, samples + hop, memory.begin());

        std::array<std::complex<float>, bins> spectrum {};
        // A real transform of 960 samples yields 960/2 + 1 = 481 complex bins, which matches bins.
        pocketfft::r2c<float> ({ 960 }, { sizeof (float) }, { sizeof (std::complex<float>) }, 0, pocketfft::FORWARD,
                               frame.data(), spectrum.data(), 1.0f, 1);
        for (auto& bin : spectrum)
            bin *= 0.0010416667f;

        // Every state is updated as 0.01 * new + 0.99 * old.
        const float alpha = 0.99f, beta = 1.0f - 0.99f;
        int k = 0;
        for (int b = 0; b < erbBands; ++b)
        {
            float power = 0.0f;
            for (int i = 0; i < widths[std::size_t (b)]; ++i, ++k)
                power += std::norm (spectrum[std::size_t (k)]);
            // The 1e-10 floor turns an all-zero band into -100 dB rather than minus infinity.
            const float db = 10.0f * std::log10 (power / float (widths[std::size_t (b)]) + 1e-10f);
            erbState[std::size_t (b)] = db * beta + erbState[std::size_t (b)] * alpha;
            // The freshly updated state is used, so a band at -60 dB on the first push with a
            // state of -60 outputs 0.
            erbOut[b] = (db - erbState[std::size_t (b)]) / 40.0f;
        }

        for (int i = 0; i < dfBins; ++i)
        {
            const auto bin = spectrum[std::size_t (i)];
            unitState[std::size_t (i)] = std::hypot (bin.real(), bin.imag()) * beta + unitState[std::size_t (i)] * alpha;
            // unitState starts positive and only ever mixes in non-negative magnitudes, so root is
            // never zero.
            const float root = std::sqrt (unitState[std::size_t (i)]);
            complexOut[i] = bin.real() / root;
            complexOut[dfBins + i] = bin.imag() / root;
        }
    }

    // signal must hold at least (firstHop + frames) * 480 samples; firstHop 0 and frames 400 need
    // 192000.
    FeatureSequence computeFeatures (const std::vector<float>& signal, int firstHop, int frames)
    {
        FeatureSequence sequence;
        sequence.frames = frames;
        sequence.erb.resize (std::size_t (frames) * ReferenceFeatures::erbBands);
        sequence.spec.resize (std::size_t (frames) * 2 * ReferenceFeatures::dfBins);
        ReferenceFeatures features;
        for (int n = 0; n < frames; ++n)
            features.push (signal.data() + std::size_t (firstHop + n) * ReferenceFeatures::hop,
                           sequence.erb.data() + std::size_t (n) * ReferenceFeatures::erbBands,
                           sequence.spec.data() + std::size_t (n) * 2 * ReferenceFeatures::dfBins);
        return sequence;
    }
}
