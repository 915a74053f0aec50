#pragma once

#include "pipeline/ErbBands.h"
#include "pipeline/FrameConstants.h"

#include <array>
#include <memory>
#include <vector>

namespace brevonix::pipeline
{
    /** One channel's transform and feature state: the 960-point Vorbis-window
        STFT with 50 % overlap, the ERB band layout and the two running
        feature normalisations. Driven by one thread; no allocation after
        construction. */
    class FrameDsp
    {
    public:
        FrameDsp();
        ~FrameDsp();
        FrameDsp (const FrameDsp&) = delete;
        FrameDsp& operator= (const FrameDsp&) = delete;

        /** 480 samples in, 481 bins out (scaled by 1/960). */
        void analyse (const float* hop, Complex* spectrum);

        /** 481 bins in (unchanged; imaginary parts of bins 0 and 480 are
            ignored), 480 overlap-added samples out. */
        void synthesise (const Complex* spectrum, float* out);

        /** 32 normalised band levels of the spectrum; advances the ERB
            normalisation. */
        void computeErbFeatures (const Complex* spectrum, float* out32);

        /** Bins 0 … 95 divided by the square root of their running mean
            magnitude; advances the unit normalisation. */
        void computeComplexFeatures (const Complex* spectrum, Complex* out96);

        /** Scales every bin of each band by that band's gain (all 481 bins). */
        void applyBandGains (Complex* spectrum, const float* gains) const;

        /** Zeroes both memories and puts both normalisations back on their
            initial lines. */
        void resetState();

        const ErbBandWidths& bandWidths() const noexcept { return erbWidths; }
        const std::array<float, fftSize>& window() const noexcept { return analysisWindow; }
        const std::array<float, numErbBands>& erbNormalisation() const noexcept { return erbNorm; }
        const std::array<float, numDfBins>& unitNormalisation() const noexcept { return unitNorm; }

        static std::array<float, numErbBands> initialErbNormalisation();
        static std::array<float, numDfBins> initialUnitNormalisation();

    private:
        std::array<float, fftSize> analysisWindow {};
        float analysisNorm = 1.0f / (float) fftSize;
        ErbBandWidths erbWidths {};
        std::vector<float> analysisMemory;
        std::vector<float> synthesisMemory;
        std::array<float, numErbBands> erbNorm {};
        std::array<float, numDfBins> unitNorm {};

        // The FFT plan and its work memory, kept per engine: a plan built per
        // call would allocate and take the FFT library's cache lock on the
        // audio thread.
        struct FftWork;
        std::unique_ptr<FftWork> fft;
    };
}
