#include "editor/SpectrumComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brevonix
{
    namespace
    {
        // One tap as the processor holds it: a FIFO of 8192 and its ring.
        struct Tap
        {
            juce::AbstractFifo fifo { 8192 };
            std::vector<float> ring = std::vector<float> (8192, 0.0f);
            SpectrumComponent::Bands db {};
            SpectrumComponent::Bands levels {};
            bool hasData = false;

            void push (const std::vector<float>& samples)
            {
                const auto scope = fifo.write ((int) samples.size());
                std::copy_n (samples.begin(), scope.blockSize1, ring.begin() + scope.startIndex1);
                std::copy_n (samples.begin() + scope.blockSize1, scope.blockSize2, ring.begin() + scope.startIndex2);
            }

            void analyse() { SpectrumComponent::analyseTap (fifo, ring.data(), db, levels, hasData); }
        };

        std::vector<float> sine (double frequency, int n, double startPhase = 0.0)
        {
            std::vector<float> x ((size_t) n);
            for (int k = 0; k < n; ++k)
                x[(size_t) k] = (float) std::sin (startPhase + juce::MathConstants<double>::twoPi * frequency * k / 48000.0);
            return x;
        }
    }

    TEST (SpectrumAnalysis, BandCentresRunLogarithmicallyFrom20HzTo20kHz)
    {
        EXPECT_DOUBLE_EQ (SpectrumComponent::bandFrequency (0), 20.0);
        EXPECT_NEAR (SpectrumComponent::bandFrequency (63), 20000.0, 1.0e-6);
        EXPECT_NEAR (SpectrumComponent::bandFrequency (1) / SpectrumComponent::bandFrequency (0), 1.116, 0.001);
    }

    TEST (SpectrumAnalysis, SilenceSitsOnTheFloorOnce256SamplesArrived)
    {
        Tap tap;
        tap.push (std::vector<float> (256, 0.0f));
        tap.analyse();
        EXPECT_TRUE (tap.hasData);
        for (size_t j = 0; j < tap.levels.size(); ++j)
        {
            EXPECT_EQ (tap.levels[j], 0.0f);
            EXPECT_FLOAT_EQ (tap.db[j], -180.0f);   // the 1e-9 floor
        }
    }

    TEST (SpectrumAnalysis, FullScaleSineAtBand40ReadsAboutMinus6Db)
    {
        Tap tap;
        tap.push (sine (SpectrumComponent::bandFrequency (40), 256));
        tap.analyse();
        EXPECT_NEAR (tap.db[40], -6.02f, 0.1f);
        EXPECT_NEAR (tap.levels[40], 0.92f, 0.005f);
        // The rectangular window leaks, but the sine's band stays the peak.
        EXPECT_EQ (std::max_element (tap.levels.begin(), tap.levels.end()) - tap.levels.begin(), 40);
        EXPECT_LT (tap.levels[20], 0.7f);
    }

    TEST (SpectrumAnalysis, DcReadsNearZeroDbAt20HzAndFallsOffUpwards)
    {
        Tap tap;
        tap.push (std::vector<float> (256, 1.0f));
        tap.analyse();
        EXPECT_NEAR (tap.db[0], -0.16f, 0.05f);
        EXPECT_LT (tap.db[20], tap.db[0] - 10.0f);
        EXPECT_LT (tap.db[45], tap.db[20]);
    }

    TEST (SpectrumAnalysis, FewerThan256ReadySamplesChangeNothing)
    {
        Tap tap;
        tap.levels.fill (0.3f);
        tap.db.fill (-12.0f);
        tap.push (std::vector<float> (255, 1.0f));
        tap.analyse();
        EXPECT_FALSE (tap.hasData);
        EXPECT_EQ (tap.fifo.getNumReady(), 255);
        for (size_t j = 0; j < tap.levels.size(); ++j)
        {
            EXPECT_FLOAT_EQ (tap.levels[j], 0.3f);
            EXPECT_FLOAT_EQ (tap.db[j], -12.0f);
        }
    }

    TEST (SpectrumAnalysis, AnalysesOnlyTheNewest256Samples)
    {
        struct Case { int oldSamples; };
        for (const auto c : { Case { 0 }, Case { 44 }, Case { 7935 } })
        {
            SCOPED_TRACE (c.oldSamples);
            Tap tap;
            tap.push (std::vector<float> ((size_t) c.oldSamples, 1.0f));   // DC that must be discarded
            tap.push (sine (SpectrumComponent::bandFrequency (40), 256));
            tap.analyse();

            Tap reference;
            reference.push (sine (SpectrumComponent::bandFrequency (40), 256));
            reference.analyse();

            EXPECT_EQ (tap.fifo.getNumReady(), 0);
            for (size_t j = 0; j < tap.db.size(); ++j)
                EXPECT_NEAR (tap.db[j], reference.db[j], 1.0e-4f) << "band " << j;
        }
    }

    TEST (SpectrumAnalysis, LevelsRiseAtOnceAndFallByAFactorOf072PerTick)
    {
        SpectrumComponent::Bands db {};
        SpectrumComponent::Bands levels {};
        bool hasData = false;
        juce::AbstractFifo fifo (8192);
        std::vector<float> ring (8192, 0.0f);
        levels.fill (1.0f);

        const float expected[] { 0.72f, 0.5184f, 0.373248f };
        for (const float e : expected)
        {
            fifo.finishedWrite (256);   // 256 zeros ready
            SpectrumComponent::analyseTap (fifo, ring.data(), db, levels, hasData);
            EXPECT_NEAR (levels[10], e, 1.0e-5f);
        }

        Tap tap;
        tap.levels.fill (0.1f);
        tap.push (sine (SpectrumComponent::bandFrequency (40), 256));
        tap.analyse();
        EXPECT_NEAR (tap.levels[40], 0.92f, 0.005f);   // no smoothing on the way up
    }

    TEST (SpectrumCurve, PointsSpanTheAreaAndClosedCurvesReachTheBottom)
    {
        SpectrumComponent::Bands levels {};
        levels[0] = 1.0f;
        levels[63] = 2.0f;   // clamped to the top
        const juce::Rectangle<float> area (10, 8, 512, 132);

        const auto open = SpectrumComponent::makeCurvePath (levels, area, false);
        const auto closed = SpectrumComponent::makeCurvePath (levels, area, true);
        EXPECT_EQ (open.getBounds(), area);
        EXPECT_EQ (closed.getBounds(), area);
        EXPECT_TRUE (closed.contains (12.0f, 120.0f));
        EXPECT_FALSE (closed.contains (266.0f, 100.0f));
    }
}
