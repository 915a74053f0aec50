#include "pipeline/FrameDsp.h"

#include <pocketfft_hdronly.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace brevonix::pipeline
{
    namespace fftdetail
    {
        /** A float the FFT works on. Its own type lets the FFT's work array
            (allocated on every transform for plain floats) come from memory
            the engine owns; the arithmetic, and so the result, is that of float. */
        struct FftSample
        {
            float v;
            FftSample() = default;
            constexpr FftSample (float x) : v (x) {}
            FftSample& operator+= (FftSample o) { v += o.v; return *this; }
            FftSample& operator-= (FftSample o) { v -= o.v; return *this; }
            FftSample& operator*= (float o) { v *= o; return *this; }
            friend FftSample operator+ (FftSample a, FftSample b) { return a.v + b.v; }
            friend FftSample operator- (FftSample a, FftSample b) { return a.v - b.v; }
            friend FftSample operator- (FftSample a) { return -a.v; }
            friend FftSample operator* (FftSample a, float b) { return a.v * b; }
            friend FftSample operator* (float a, FftSample b) { return a * b.v; }
        };

        /** Work memory lent to the next work array the FFT creates on this thread. */
        struct LentMemory
        {
            FftSample* data = nullptr;
            size_t size = 0;
        };
        // Initial-exec: in a library loaded at run time the default model
        // allocates the variable's block on a thread's first touch, which
        // would be the audio thread's first transform.
       #if defined (__ELF__)
        __attribute__ ((tls_model ("initial-exec")))
       #endif
        thread_local LentMemory lentMemory;
    }
}

// The FFT's work array for FftSample takes the lent memory when it is large
// enough and falls back to the heap otherwise.
template <>
class pocketfft::detail::arr<brevonix::pipeline::fftdetail::FftSample>
{
    using T = brevonix::pipeline::fftdetail::FftSample;

public:
    explicit arr (size_t n) : sz (n)
    {
        auto& lent = brevonix::pipeline::fftdetail::lentMemory;
        if (lent.data != nullptr && n <= lent.size)
        {
            p = lent.data;
            lent = {};
            return;
        }
        p = static_cast<T*> (std::malloc (n * sizeof (T)));
        if (p == nullptr)
            throw std::bad_alloc();
        owned = true;
    }
    ~arr() { if (owned) std::free (p); }
    arr (const arr&) = delete;
    arr& operator= (const arr&) = delete;

    T* data() { return p; }
    const T* data() const { return p; }
    size_t size() const { return sz; }
    T& operator[] (size_t i) { return p[i]; }
    const T& operator[] (size_t i) const { return p[i]; }

private:
    T* p = nullptr;
    size_t sz = 0;
    bool owned = false;
};

namespace brevonix::pipeline
{
    struct FrameDsp::FftWork
    {
        pocketfft::detail::pocketfft_r<float> plan { (size_t) fftSize };
        std::array<fftdetail::FftSample, fftSize> buffer {};
        std::array<fftdetail::FftSample, fftSize> work {};

        /** Forward (r2hc) or inverse real transform of buffer in place,
            unnormalised, FFTPACK order r0, r1, i1, …, r479, i479, r480. */
        void run (bool forward)
        {
            fftdetail::lentMemory = { work.data(), work.size() };
            plan.exec (buffer.data(), 1.0f, forward);
            fftdetail::lentMemory = {};
        }
    };

    namespace
    {
        // The running normalisations' weights as single-precision constants:
        // 0.99 and 1 − 0.99 rounded in float (0.0099999905, not 0.01).
        constexpr float keep = 0.99f;
        constexpr float mix = 1.0f - 0.99f;

        // After a long stretch of exact zeros the unit normalisation decays
        // into the denormal range and is flushed to 0 on the audio thread;
        // the division by its root needs a floor then. Only bins that have
        // been (all but) exactly zero for seconds get near it, and their
        // features are 0 either way.
        constexpr float smallestUnitNormalisation = 1.0e-30f;
    }

    std::array<float, numErbBands> FrameDsp::initialErbNormalisation()
    {
        std::array<float, numErbBands> s {};
        for (int b = 0; b < numErbBands; ++b)
            s[(size_t) b] = -60.0f - (30.0f * (float) b) / 31.0f;
        return s;
    }

    std::array<float, numDfBins> FrameDsp::initialUnitNormalisation()
    {
        std::array<float, numDfBins> u {};
        for (int k = 0; k < numDfBins; ++k)
            u[(size_t) k] = 0.001f - (0.0009f * (float) k) / 95.0f;
        return u;
    }

    FrameDsp::FrameDsp()
        : erbWidths (computeErbBandWidths()),
          analysisMemory ((size_t) hopSize, 0.0f),
          synthesisMemory ((size_t) hopSize, 0.0f),
          erbNorm (initialErbNormalisation()),
          unitNorm (initialUnitNormalisation()),
          fft (std::make_unique<FftWork>())
    {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < fftSize; ++i)
        {
            const double s = std::sin (pi * (i + 0.5) / fftSize);
            analysisWindow[(size_t) i] = (float) std::sin (pi / 2.0 * s * s);
        }
    }

    FrameDsp::~FrameDsp() = default;

    void FrameDsp::resetState()
    {
        std::fill (analysisMemory.begin(), analysisMemory.end(), 0.0f);
        std::fill (synthesisMemory.begin(), synthesisMemory.end(), 0.0f);
        erbNorm = initialErbNormalisation();
        unitNorm = initialUnitNormalisation();
    }

    void FrameDsp::analyse (const float* hop, Complex* spectrum)
    {
        auto* frame = fft->buffer.data();
        for (int i = 0; i < hopSize; ++i)
        {
            frame[i] = analysisMemory[(size_t) i] * analysisWindow[(size_t) i];
            frame[hopSize + i] = hop[i] * analysisWindow[(size_t) (hopSize + i)];
        }
        std::copy (hop, hop + hopSize, analysisMemory.begin());

        fft->run (true);

        spectrum[0] = Complex (frame[0].v * analysisNorm, 0.0f);
        for (int k = 1; k < numBins - 1; ++k)
            spectrum[k] = Complex (frame[2 * k - 1].v * analysisNorm, frame[2 * k].v * analysisNorm);
        spectrum[numBins - 1] = Complex (frame[fftSize - 1].v * analysisNorm, 0.0f);
    }

    void FrameDsp::synthesise (const Complex* spectrum, float* out)
    {
        auto* y = fft->buffer.data();
        y[0] = spectrum[0].real();
        for (int k = 1; k < numBins - 1; ++k)
        {
            y[2 * k - 1] = spectrum[k].real();
            y[2 * k] = spectrum[k].imag();
        }
        y[fftSize - 1] = spectrum[numBins - 1].real();

        fft->run (false);   // unnormalised inverse: 1/960 was applied at analysis

        for (int i = 0; i < fftSize; ++i)
            y[i].v *= analysisWindow[(size_t) i];

        for (int i = 0; i < hopSize; ++i)
        {
            out[i] = y[i].v + synthesisMemory[(size_t) i];
            synthesisMemory[(size_t) i] = y[hopSize + i].v;
        }
    }

    void FrameDsp::computeErbFeatures (const Complex* spectrum, float* out32)
    {
        int bin = 0;
        for (int b = 0; b < numErbBands; ++b)
        {
            const int width = erbWidths[(size_t) b];
            float power = 0.0f;
            for (int k = bin; k < bin + width; ++k)
                power += spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
            bin += width;

            const float level = 10.0f * std::log10 (power / (float) width + 1e-10f);
            float& s = erbNorm[(size_t) b];
            s = level * mix + s * keep;
            out32[b] = (level - s) / 40.0f;
        }
    }

    void FrameDsp::computeComplexFeatures (const Complex* spectrum, Complex* out96)
    {
        for (int k = 0; k < numDfBins; ++k)
        {
            const float magnitude = std::hypot (spectrum[k].real(), spectrum[k].imag());
            float& u = unitNorm[(size_t) k];
            u = magnitude * mix + u * keep;
            const float scale = std::sqrt (std::max (u, smallestUnitNormalisation));
            out96[k] = Complex (spectrum[k].real() / scale, spectrum[k].imag() / scale);
        }
    }

    void FrameDsp::applyBandGains (Complex* spectrum, const float* gains) const
    {
        int bin = 0;
        for (int b = 0; b < numErbBands; ++b)
        {
            const float g = gains[b];
            const int end = bin + erbWidths[(size_t) b];
            for (; bin < end; ++bin)
                spectrum[bin] = Complex (spectrum[bin].real() * g, spectrum[bin].imag() * g);
        }
    }
}
