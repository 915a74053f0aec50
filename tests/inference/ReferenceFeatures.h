#pragma once

#include <array>
#include <vector>

namespace brevonix::test
{
    /** A self-contained analysis (960-point Vorbis-windowed transform, 480-sample
        hop) and DeepFilterNet3 feature extraction (32 normalised ERB band
        energies, 96 unit-normalised complex bins) to feed the networks in
        tests, independent of the production pipeline. */
    class ReferenceFeatures
    {
    public:
        static constexpr int hop = 480;
        static constexpr int bins = 481;
        static constexpr int erbBands = 32;
        static constexpr int dfBins = 96;

        ReferenceFeatures();

        /** One hop in; 32 ERB features and 192 complex features (96 real
            parts, then 96 imaginary parts) out. */
        void push (const float* samples, float* erbOut, float* complexOut);

        const std::array<int, erbBands>& bandWidths() const { return widths; }

    private:
        std::array<float, 960> window {};
        std::array<int, erbBands> widths {};
        std::vector<float> memory;
        std::array<float, erbBands> erbState {};
        std::array<float, dfBins> unitState {};
    };

    /** Features of consecutive hops of a signal: frames × 32 and frames × 192. */
    struct FeatureSequence
    {
        int frames = 0;
        std::vector<float> erb;
        std::vector<float> spec;
    };

    FeatureSequence computeFeatures (const std::vector<float>& signal, int firstHop, int frames);
}
