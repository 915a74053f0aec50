/*
 * Draws a before and after spectrum by draining the processor's input and output sample FIFOs.
 * pullFromProcessor runs analyseTap once per tap. analyseTap keeps the newest 256 samples,
 * evaluates a single-frequency DFT at each of 64 log-spaced bands, and folds the dB values into
 * per-band levels in 0 to 1 that rise quickly and fall slowly. paint then draws the before levels
 * as a filled area and the after levels as a line over a log-frequency grid. The FIFOs and their
 * buffers are the only processor state read.
 */
#include "editor/SpectrumComponent.h"
#include "editor/EditorTexts.h"
#include "editor/StaticLayer.h"
#include "shell/BrevonixProcessor.h"
#include "ui/theme/ArdenfellTheme.h"

#include <cmath>

namespace brevonix
{
    namespace theme = ArdenfellTheme;

    namespace
    {
        // This is the bottom of the display range: −72 dB maps to level 0 and 0 dB maps to level
        // 1.
        constexpr float floorDb = -72.0f;
        // This lower clamp keeps log10 away from zero. It reads as −180 dB, far below floorDb, so
        // silent bands draw at level 0.
        constexpr double silentMagnitude = 1.0e-9;
    }

    SpectrumComponent::SpectrumComponent (BrevonixProcessor& p) : processor (&p)
    {
        // The level arrays start at zero through their initialisers. The dB arrays start at the
        // floor, so the getters return the floor before the first analysis.
        beforeDb.fill (floorDb);
        afterDb.fill (floorDb);
    }

    SpectrumComponent::~SpectrumComponent() = default;

    double SpectrumComponent::bandFrequency (int band)
    {
        // Band 0 is 20 Hz and band 63 is 20 × 1000 = 20 kHz. For example, band 21 gives 20 ×
        // 1000^(1/3) = 200 Hz.
        return 20.0 * std::pow (1000.0, (double) band / (double) (numBands - 1));
    }

    void SpectrumComponent::pullFromProcessor()
    {
        // The taps carry the host's samples, so the bands are measured at its rate.
        const double rate = processor->getSampleRate() > 0.0 ? processor->getSampleRate() : 48000.0;
        // The input tap feeds the before curve and the output tap feeds the after curve. A tap
        // with fewer than 256 ready samples is left untouched, so its last curve stays on screen.
        analyseTap (processor->inputTapFifo, processor->inputTapBuffer, beforeDb, beforeLevels, hasBefore, rate);
        analyseTap (processor->outputTapFifo, processor->outputTapBuffer, afterDb, afterLevels, hasAfter, rate);
        repaint();
    }

    void SpectrumComponent::analyseTap (juce::AbstractFifo& fifo, const float* buffer,
                                        Bands& dbOut, Bands& levels, bool& hasData, double sampleRate)
    {
        // With too few samples, nothing changes, including hasData.
        const int ready = fifo.getNumReady();
        if (ready < analysisLength)
            return;

        // Older surplus samples are discarded unread so the analysis always covers the newest 256.
        // For example, 1000 ready samples drops 744 and reads the last 256.
        if (ready > analysisLength)
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (ready - analysisLength, start1, size1, start2, size2);
            fifo.finishedRead (size1 + size2);
        }

        std::array<float, analysisLength> block {};
        {
            int start1, size1, start2, size2;
            fifo.prepareToRead (analysisLength, start1, size1, start2, size2);
            // The read region can wrap past the end of the ring buffer, so it arrives as two parts
            // that are copied end to end.
            std::copy_n (buffer + start1, size1, block.begin());
            std::copy_n (buffer + start2, size2, block.begin() + size1);
            fifo.finishedRead (size1 + size2);
        }

        // One NaN or infinity would turn every sum, and through the smoothing
        // every later level, into NaN.
        for (auto& x : block)
            if (! std::isfinite (x))
                x = 0.0f;

        for (int j = 0; j < numBands; ++j)
        {
            // Bands at or above Nyquist cannot be measured at this rate. At 44.1 kHz, no band is
            // skipped; at 22.05 kHz, every band from 11.025 kHz up is set to the silent value.
            if (bandFrequency (j) >= 0.5 * sampleRate)
            {
                dbOut[(size_t) j] = (float) (20.0 * std::log10 (silentMagnitude));
                continue;
            }

            // Correlates the block with a complex exponential at the exact band centre, with no
            // window applied. Each tap costs 64 × 256 sine and cosine pairs.
            const double omega = bandFrequency (j) * juce::MathConstants<double>::twoPi / sampleRate;
            double re = 0.0, im = 0.0;
            for (int k = 0; k < analysisLength; ++k)
            {
                re += block[(size_t) k] * std::cos (omega * k);
                im -= block[(size_t) k] * std::sin (omega * k);
            }
            // Dividing by the length turns the sum into an amplitude. A full-scale sine at the
            // band frequency reads about 0.5, which is about −6 dB.
            const double magnitude = std::sqrt (re * re + im * im) / analysisLength;
            dbOut[(size_t) j] = (float) (20.0 * std::log10 (std::max (silentMagnitude, magnitude)));
        }

        for (size_t j = 0; j < (size_t) numBands; ++j)
        {
            // Maps dB linearly over the 72 dB range. For example, −36 dB gives (−36 + 72) / 72 =
            // 0.5; values below −72 dB clamp to 0 and values above 0 dB clamp to 1.
            const float t = juce::jlimit (0.0f, 1.0f, (dbOut[j] - floorDb) / -floorDb);
            // A rise jumps straight to the new value, while a fall keeps 72 % of the old level per
            // analysis. For example, falling from 0.5 toward 0 gives 0.36 and then 0.259.
            levels[j] = t > levels[j] ? t : 0.28f * t + 0.72f * levels[j];
        }

        hasData = true;
    }

    juce::Path SpectrumComponent::makeCurvePath (const Bands& levels, juce::Rectangle<float> area, bool closed)
    {
        juce::Path path;
        const int n = (int) levels.size();
        if (n < 2)
            return path;

        for (int i = 0; i < n; ++i)
        {
            // Bands are spaced evenly across the width, which matches the log grid because the
            // band frequencies are log-spaced from 20 Hz to 20 kHz.
            const float x = area.getX() + (float) i * area.getWidth() / (float) (n - 1);
            // Level 1 sits on the top edge and level 0 on the bottom edge.
            const float y = area.getY() + area.getHeight() - area.getHeight() * juce::jlimit (0.0f, 1.0f, levels[(size_t) i]);
            if (i == 0)
                path.startNewSubPath (x, y);
            else
                path.lineTo (x, y);
        }

        if (closed)
        {
            // This runs down the right edge and back along the bottom so the region under the
            // curve can be filled.
            path.lineTo (area.getRight(), area.getBottom());
            path.lineTo (area.getX(), area.getBottom());
            path.closeSubPath();
        }
        return path;
    }

    void SpectrumComponent::paint (juce::Graphics& g)
    {
        const auto b = getLocalBounds().toFloat();
        drawInset (g, b, 5.0f);

        // The plot leaves 30 px below it for the frequency labels.
        const juce::Rectangle<float> plot (b.getX() + 10.0f, b.getY() + 8.0f, b.getWidth() - 20.0f, b.getHeight() - 38.0f);
        g.setFont (theme::monoFont (12.0f));

        struct GridLine { double frequency; const char* label; };
        for (const auto& line : { GridLine { 100.0, "100" }, GridLine { 1000.0, "1k" }, GridLine { 10000.0, "10k" } })
        {
            // Uses the same log mapping as bandFrequency, so 1 kHz sits log(50) / log(1000) ≈
            // 0.566 of the way across.
            const float x = plot.getX() + (float) (std::log (line.frequency / 20.0) * plot.getWidth() / std::log (1000.0));
            g.setColour (juce::Colours::white.withAlpha (0.05f));
            g.fillRect (x, plot.getY(), 1.0f, plot.getHeight());
            g.setColour (theme::textDim);
            g.drawText (line.label, juce::Rectangle<float> (x - 30.0f, plot.getBottom() + 6.0f, 60.0f, 16.0f),
                        juce::Justification::centred, false);
        }

        g.setColour (theme::insetRim);
        g.fillRect (plot.getX(), plot.getBottom(), plot.getWidth(), 1.0f);

        // Each curve appears only after its tap has delivered one analysis, so a fresh view shows
        // only the grid.
        if (hasBefore)
        {
            // The before area is filled first so that the cyan after line is stroked on top of it.
            g.setColour (theme::slate.withAlpha (0.55f));
            g.fillPath (makeCurvePath (beforeLevels, plot, true));
        }

        if (hasAfter)
        {
            g.setColour (theme::accentCyan);
            g.strokePath (makeCurvePath (afterLevels, plot, false),
                          juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }

        drawLegend (g);
    }

    void SpectrumComponent::drawLegend (juce::Graphics& g)
    {
        g.setFont (theme::sansFont (12.0f));

        // The legend is laid out from the right edge: the after swatch starts at width − 86 and
        // the before swatch at width − 172.
        const float r = (float) getWidth() - 14.0f;
        const float afterX = r - 52.0f - 20.0f;
        const float beforeX = afterX - 52.0f - 34.0f;

        g.setColour (theme::slate.withAlpha (0.8f));
        g.fillRoundedRectangle (beforeX, 10.0f, 12.0f, 12.0f, 2.0f);
        g.setColour (theme::textLight);
        g.drawText (localised (texts::legendBefore), juce::Rectangle<float> (beforeX + 18.0f, 7.0f, 52.0f, 18.0f),
                    juce::Justification::centredLeft, false);

        g.setColour (theme::accentCyan);
        g.fillRect (afterX, 15.0f, 14.0f, 3.0f);
        g.setColour (theme::textLight);
        g.drawText (localised (texts::legendAfter), juce::Rectangle<float> (afterX + 20.0f, 7.0f, 52.0f, 18.0f),
                    juce::Justification::centredLeft, false);
    }
}
