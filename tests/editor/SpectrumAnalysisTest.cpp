/*
 * Tests the spectrum analysis of SpectrumComponent. analyseTap takes the newest 256 samples from a
 * FIFO and ring pair, turns them into a dB value per band from 20 Hz to 20 kHz, and updates
 * display levels that rise at once and decay by 0.72 per tick. Tap mirrors a processor tap: push
 * writes into the ring through the FIFO and analyse runs analyseTap on it, so each test can feed
 * exact samples. Later tests cover non-finite input, the sample rate, the view reading the
 * processor's own taps, and the curve path built from levels.
 */
#include "editor/SpectrumComponent.h"
#include "shell/BrevonixProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace brevonix
{
    namespace
    {
        // One tap as the processor holds it: a FIFO of 8192 and its ring.
        struct Tap
        {
            // juce::AbstractFifo keeps one slot free, so at most 8191 samples can be ready at
            // once.
            juce::AbstractFifo fifo { 8192 };
            std::vector<float> ring = std::vector<float> (8192, 0.0f);
            SpectrumComponent::Bands db {};
            SpectrumComponent::Bands levels {};
            bool hasData = false;

            // The FIFO hands out up to two regions. The second begins at the ring's start and is
            // used only when the write wraps, and both shrink if fewer slots are free than
            // requested.
            void push (const std::vector<float>& samples)
            {
                const auto scope = fifo.write ((int) samples.size());
                std::copy_n (samples.begin(), scope.blockSize1, ring.begin() + scope.startIndex1);
                std::copy_n (samples.begin() + scope.blockSize1, scope.blockSize2, ring.begin() + scope.startIndex2);
            }

            // Updates db, levels and hasData in place, at 48 kHz unless a rate is given.
            void analyse (double rate = 48000.0) { SpectrumComponent::analyseTap (fifo, ring.data(), db, levels, hasData, rate); }
        };

        // Unit amplitude. startPhase offsets every sample, giving a sine that does not start at
        // zero.
        std::vector<float> sine (double frequency, int n, double startPhase = 0.0, double rate = 48000.0)
        {
            std::vector<float> x ((size_t) n);
            for (int k = 0; k < n; ++k)
                x[(size_t) k] = (float) std::sin (startPhase + juce::MathConstants<double>::twoPi * frequency * k / rate);
            return x;
        }

        // std::max_element returns the first of equal maxima, so ties go to the lower band.
        int peakBand (const SpectrumComponent::Bands& db)
        {
            return (int) (std::max_element (db.begin(), db.end()) - db.begin());
        }
    }

    // Band 0 is 20 Hz and band 63 is 20 kHz, 1000 times higher over 63 steps, so each step is
    // 1000^(1/63), about 1.116.
    TEST (SpectrumAnalysis, BandCentresRunLogarithmicallyFrom20HzTo20kHz)
    {
        EXPECT_DOUBLE_EQ (SpectrumComponent::bandFrequency (0), 20.0);
        EXPECT_NEAR (SpectrumComponent::bandFrequency (63), 20000.0, 1.0e-6);
        EXPECT_NEAR (SpectrumComponent::bandFrequency (1) / SpectrumComponent::bandFrequency (0), 1.116, 0.001);
    }

    // 256 samples are exactly enough to analyse. All-zero input reads -180 dB, which is 20·log10
    // of the 1e-9 floor, and a level of 0.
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

    // -6.02 dB equals 20·log10(0.5), so a unit-amplitude sine on its band's centre reads half of
    // full scale.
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

    // A constant 1.0 reads close to 0 dB at 20 Hz, at least 10 dB less at band 20, and less again
    // at band 45.
    TEST (SpectrumAnalysis, DcReadsNearZeroDbAt20HzAndFallsOffUpwards)
    {
        Tap tap;
        tap.push (std::vector<float> (256, 1.0f));
        tap.analyse();
        EXPECT_NEAR (tap.db[0], -0.16f, 0.05f);
        EXPECT_LT (tap.db[20], tap.db[0] - 10.0f);
        EXPECT_LT (tap.db[45], tap.db[20]);
    }

    // With 255 ready samples analyseTap reads nothing: the FIFO keeps all 255, hasData stays
    // false, and both arrays keep their earlier values.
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

    // Older DC ahead of the sine must be discarded. The largest case, 7935 old samples, fills the
    // FIFO to its 8191-sample limit together with the 256 new ones. Afterwards nothing is left
    // ready, and every band matches a sine-only tap within 1e-4 dB.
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

    // Uses the bare arrays instead of Tap. finishedWrite marks 256 zeros of the ring as ready
    // without copying anything, and analyseTap runs at its default rate.
    TEST (SpectrumAnalysis, LevelsRiseAtOnceAndFallByAFactorOf072PerTick)
    {
        SpectrumComponent::Bands db {};
        SpectrumComponent::Bands levels {};
        bool hasData = false;
        juce::AbstractFifo fifo (8192);
        std::vector<float> ring (8192, 0.0f);
        levels.fill (1.0f);

        // Starting from 1.0, silence gives 0.72, then 0.72² = 0.5184, then 0.72³ = 0.373248.
        const float expected[] { 0.72f, 0.5184f, 0.373248f };
        for (const float e : expected)
        {
            fifo.finishedWrite (256);   // 256 zeros ready
            SpectrumComponent::analyseTap (fifo, ring.data(), db, levels, hasData);
            EXPECT_NEAR (levels[10], e, 1.0e-5f);
        }

        // Rising from 0.1, band 40 reaches the full 0.92 in one tick.
        Tap tap;
        tap.levels.fill (0.1f);
        tap.push (sine (SpectrumComponent::bandFrequency (40), 256));
        tap.analyse();
        EXPECT_NEAR (tap.levels[40], 0.92f, 0.005f);   // no smoothing on the way up
    }

    // A non-finite sample would otherwise make its tick's sums, and through the
    // smoothing every later level, NaN for good.
    TEST (SpectrumAnalysis, NonFiniteSamplesCountAsSilence)
    {
        // Plants each of NaN, +inf and -inf at sample 100 of a band-40 sine.
        for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity() })
        {
            SCOPED_TRACE (bad);
            auto first = sine (SpectrumComponent::bandFrequency (40), 256);
            const auto second = sine (SpectrumComponent::bandFrequency (20), 256);

            Tap tap;
            first[100] = bad;
            tap.push (first);
            tap.analyse();
            for (size_t j = 0; j < tap.db.size(); ++j)
            {
                ASSERT_TRUE (std::isfinite (tap.db[j])) << "band " << j;
                ASSERT_TRUE (std::isfinite (tap.levels[j])) << "band " << j;
            }

            // The next clean tick reads exactly as if the sample had been 0.
            first[100] = 0.0f;
            // zeroed gets the same two ticks with the bad sample set to 0. Since levels carry over
            // between ticks, exact equality after the second tick shows the bad value left no
            // trace.
            Tap zeroed;
            zeroed.push (first);
            zeroed.analyse();
            tap.push (second);
            tap.analyse();
            zeroed.push (second);
            zeroed.analyse();
            for (size_t j = 0; j < tap.db.size(); ++j)
            {
                EXPECT_EQ (tap.db[j], zeroed.db[j]) << "band " << j;
                EXPECT_EQ (tap.levels[j], zeroed.levels[j]) << "band " << j;
            }
        }
    }

    // The taps carry samples at the host's rate: a band's sine must read at its
    // own band whatever that rate, and bands above the rate's Nyquist frequency
    // hold nothing.
    TEST (SpectrumAnalysis, BandsAreMeasuredAtTheGivenSampleRate)
    {
        // The rates run from 22050 to 96000 Hz. Band 55, about 8.3 kHz, stays below the lowest
        // Nyquist frequency of 11025 Hz, and the start phase of 0.3 keeps the sine from beginning
        // at zero.
        for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0 })
        {
            SCOPED_TRACE (rate);
            for (const int band : { 40, 48, 55 })
            {
                SCOPED_TRACE (band);
                Tap tap;
                tap.push (sine (SpectrumComponent::bandFrequency (band), 256, 0.3, rate));
                tap.analyse (rate);
                EXPECT_EQ (peakBand (tap.db), band);
                EXPECT_NEAR (tap.db[(size_t) band], -6.02f, 0.5f);
            }

            // Uniform noise in [-1, 1) from a fixed seed. Bands below the Nyquist frequency must
            // read above -60 dB, while bands at or above it must sit exactly on the -180 dB floor.
            Tap noise;
            juce::Random random (7);
            std::vector<float> x (256);
            for (auto& v : x)
                v = random.nextFloat() * 2.0f - 1.0f;
            noise.push (x);
            noise.analyse (rate);
            for (int j = 0; j < SpectrumComponent::numBands; ++j)
            {
                if (SpectrumComponent::bandFrequency (j) >= rate / 2.0)
                {
                    EXPECT_FLOAT_EQ (noise.db[(size_t) j], -180.0f) << "band " << j;
                }
                else
                {
                    EXPECT_GT (noise.db[(size_t) j], -60.0f) << "band " << j;
                }
            }
        }
    }

    // The view reads the processor's rate: at 44.1 kHz the band drawn at the
    // 1k grid line holds 1 kHz, not 918.75 Hz.
    TEST (SpectrumAnalysis, TheViewAnalysesAtTheProcessorsRate)
    {
        // Only the rate is set. The view is built over the processor and reads its taps when
        // pulled.
        BrevonixProcessor processor;
        processor.setRateAndBufferSizeDetails (44100.0, 512);
        SpectrumComponent view (processor);

        const int band = 40;
        const auto x = sine (SpectrumComponent::bandFrequency (band), 256, 0.0, 44100.0);
        // Writes the same 256-sample sine into both the input and the output tap, each through its
        // FIFO into the matching buffer, as push does for Tap.
        for (auto* tap : { &processor.inputTapFifo, &processor.outputTapFifo })
        {
            float* storage = tap == &processor.inputTapFifo ? processor.inputTapBuffer : processor.outputTapBuffer;
            const auto scope = tap->write (256);
            std::copy_n (x.begin(), scope.blockSize1, storage + scope.startIndex1);
            std::copy_n (x.begin() + scope.blockSize1, scope.blockSize2, storage + scope.startIndex2);
        }
        // Analyses both taps, so the before and after spectra must both peak at band 40.
        view.pullFromProcessor();
        EXPECT_EQ (peakBand (view.getBeforeDb()), band);
        EXPECT_EQ (peakBand (view.getAfterDb()), band);
        EXPECT_NEAR (view.getBeforeDb()[(size_t) band], -6.02f, 0.5f);
    }

    // Sets level 1 at band 0, 2 at band 63 (clamped as if 1) and 0 elsewhere. Because both paths'
    // bounds equal the area, the points span x 10 to 522 and y 8 to 140.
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
        // The closed curve is filled down to the bottom. A point near the bottom left, under the
        // high first band, is inside, while a point above the flat middle is not.
        EXPECT_TRUE (closed.contains (12.0f, 120.0f));
        EXPECT_FALSE (closed.contains (266.0f, 100.0f));
    }
}
