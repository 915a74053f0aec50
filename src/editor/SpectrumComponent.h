#pragma once

#include <array>
#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    class BrevonixProcessor;

    /** Before/after spectrum of channel 0: drains the processor's two sample taps,
        measures 64 log-spaced bands over the newest 256 samples and draws them. */
    class SpectrumComponent : public juce::Component
    {
    public:
        static constexpr int numBands = 64;
        static constexpr int analysisLength = 256;
        using Bands = std::array<float, numBands>;

        explicit SpectrumComponent (BrevonixProcessor&);
        ~SpectrumComponent() override;

        /** Analyses both taps (each only when 256 samples are ready) and repaints. */
        void pullFromProcessor();

        /** Consumer side of one tap: keeps the newest 256 ready samples, measures
            them into dbOut and updates the smoothed levels. The samples are at
            sampleRate; bands at or above its Nyquist frequency read the floor.
            Non-finite samples count as silence. Message thread only. */
        static void analyseTap (juce::AbstractFifo& fifo, const float* buffer,
                                Bands& dbOut, Bands& levels, bool& hasData,
                                double sampleRate = 48000.0);

        /** Level curve across `area`; closed down to the bottom edge when `closed`. */
        static juce::Path makeCurvePath (const Bands& levels, juce::Rectangle<float> area, bool closed);

        /** Centre frequency of band j in Hz: 20 Hz to 20 kHz, log-spaced. */
        static double bandFrequency (int band);

        const Bands& getBeforeDb() const noexcept     { return beforeDb; }
        const Bands& getAfterDb() const noexcept      { return afterDb; }
        const Bands& getBeforeLevels() const noexcept { return beforeLevels; }
        const Bands& getAfterLevels() const noexcept  { return afterLevels; }
        bool hasBeforeData() const noexcept { return hasBefore; }
        bool hasAfterData() const noexcept  { return hasAfter; }

        void paint (juce::Graphics&) override;

    private:
        void drawLegend (juce::Graphics&);

        BrevonixProcessor* processor;
        Bands beforeDb;
        Bands afterDb;
        Bands beforeLevels {};
        Bands afterLevels {};
        bool hasBefore = false;
        bool hasAfter = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrumComponent)
    };
}
