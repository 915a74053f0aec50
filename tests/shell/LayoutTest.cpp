#include "ProcessorHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace brevonix;
using namespace brevonix::test;

namespace
{
    using Set = juce::AudioChannelSet;

    juce::AudioProcessor::BusesLayout layoutOf (const Set& in, const Set& out)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        return layout;
    }

    std::string describe (const Set& in, const Set& out)
    {
        const auto name = [] (const Set& s) {
            return s.isDisabled() ? juce::String ("disabled") : s.getDescription() + " (" + juce::String (s.size()) + ")";
        };
        return (name (in) + " -> " + name (out)).toStdString();
    }

    std::vector<float> delayedCopy (const std::vector<float>& x, int by)
    {
        std::vector<float> y (x.size(), 0.0f);
        for (size_t i = (size_t) by; i < x.size(); ++i)
            y[i] = x[i - (size_t) by];
        return y;
    }

    struct LayoutCase { const char* name; Set in, out; bool supported; };

    class Layouts : public ::testing::TestWithParam<LayoutCase> {};
}

// What a host may ask for, and what it gets.
TEST_P (Layouts, AreAcceptedOrRefusedAsAHostExpects)
{
    const auto& c = GetParam();
    BrevonixProcessor processor;
    EXPECT_EQ (processor.checkBusesLayoutSupported (layoutOf (c.in, c.out)), c.supported) << describe (c.in, c.out);
}

INSTANTIATE_TEST_SUITE_P (Hosts, Layouts, ::testing::Values (
    LayoutCase { "MonoToMono", Set::mono(), Set::mono(), true },
    LayoutCase { "StereoToStereo", Set::stereo(), Set::stereo(), true },
    LayoutCase { "MonoToStereo", Set::mono(), Set::stereo(), true },                 // a mono track in Ardour
    LayoutCase { "OneDiscreteToTwoDiscrete", Set::discreteChannels (1), Set::discreteChannels (2), true },
    LayoutCase { "StereoToMono", Set::stereo(), Set::mono(), false },                // which side would be dropped?
    LayoutCase { "NoInputToStereo", Set::disabled(), Set::stereo(), false },
    LayoutCase { "StereoToNoOutput", Set::stereo(), Set::disabled(), false },
    LayoutCase { "NothingAtAll", Set::disabled(), Set::disabled(), false },
    LayoutCase { "LcrToLcr", Set::createLCR(), Set::createLCR(), true },
    LayoutCase { "QuadToQuad", Set::quadraphonic(), Set::quadraphonic(), true },
    LayoutCase { "FivePointOne", Set::create5point1(), Set::create5point1(), true },
    LayoutCase { "SevenPointOne", Set::create7point1(), Set::create7point1(), true },
    LayoutCase { "FirstOrderAmbisonics", Set::ambisonic (1), Set::ambisonic (1), true },
    LayoutCase { "LcrToLrs", Set::createLCR(), Set::createLRS(), false },            // same count, other channels
    LayoutCase { "MonoToFivePointOne", Set::mono(), Set::create5point1(), false },
    LayoutCase { "FivePointOneToStereo", Set::create5point1(), Set::stereo(), false },
    LayoutCase { "StereoToLcr", Set::stereo(), Set::createLCR(), false }),
    [] (const auto& info) { return std::string (info.param.name); });

namespace
{
    /** Runs the layout on impulses, one per input channel at its own time, with
        what a host leaves in an output that has no input (here NaN) in the others.
        Returns the output, one vector per buffer channel. */
    std::vector<std::vector<float>> runImpulses (BrevonixProcessor& processor, int bufferChannels, int inputs,
                                                 int length, int block)
    {
        std::vector<std::vector<float>> out ((size_t) bufferChannels, std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> buffer (bufferChannels, block);
        juce::MidiBuffer midi;
        for (int pos = 0; pos < length; pos += block)
        {
            for (int c = 0; c < bufferChannels; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample (c, i, c < inputs ? (pos + i == 100 + 37 * c ? 0.5f : 0.0f)
                                                       : std::numeric_limits<float>::quiet_NaN());
            processor.processBlock (buffer, midi);
            for (int c = 0; c < bufferChannels; ++c)
                std::copy_n (buffer.getReadPointer (c), block, out[(size_t) c].data() + pos);
        }
        return out;
    }
}

// Every layout a host can offer with up to eight channels a side: what is
// accepted runs, every input channel comes out at the reported latency on its
// own output, and an output with no input behind it is never read.
TEST (Layouts, EveryAcceptedLayoutKeepsEveryChannelInTime)
{
    std::vector<Set> sets { Set::disabled() };
    for (int n = 1; n <= 8; ++n)
        for (const auto& s : Set::channelSetsWithNumberOfChannels (n))
            sets.push_back (s);

    int accepted = 0;
    for (const auto& in : sets)
    {
        for (const auto& out : sets)
        {
            auto processor = std::make_unique<BrevonixProcessor>();
            if (! processor->setBusesLayout (layoutOf (in, out)))
                continue;
            ++accepted;
            SCOPED_TRACE (describe (in, out));

            constexpr int block = 256, length = 4096;
            processor->setRateAndBufferSizeDetails (44100.0, block);
            processor->prepareToPlay (44100.0, block);
            const int latency = processor->getLatencySamples();
            const int channels = std::max (in.size(), out.size());
            const auto y = runImpulses (*processor, channels, in.size(), length, block);

            for (int c = 0; c < out.size(); ++c)
            {
                const int source = c < in.size() ? c : 0;   // a mono voice on both sides
                const int expected = 100 + 37 * source + latency;
                EXPECT_EQ (peakIndex (y[(size_t) c]), expected) << "output " << c;
                if (c < 2)
                {
                    EXPECT_NEAR (y[(size_t) c][(size_t) expected], 0.5f, 0.1f) << "output " << c;   // through the rate converters
                }
                else
                {
                    EXPECT_EQ (y[(size_t) c][(size_t) expected], 0.5f) << "output " << c;
                }
                for (float v : y[(size_t) c])
                    ASSERT_TRUE (std::isfinite (v)) << "output " << c;
            }
            if (in.size() == 1 && out.size() == 2)
            {
                EXPECT_EQ (y[1], y[0]) << "the one voice, denoised once, on both sides";
            }
        }
    }
    EXPECT_GT (accepted, 25);
}

// Channels past the second are not denoised; they leave delayed like the
// denoised ones, so a multichannel track stays in time with itself.
TEST (Layouts, ChannelsBeyondTheSecondLeaveAtTheReportedLatencyAlsoWhenBypassed)
{
    for (const float bypass : { 0.0f, 1.0f })
    {
        ProcessorHarness h (6);
        h.setParameter ("bypass", bypass);
        h.prepare (48000.0, 512);
        const int latency = h.processor->getLatencySamples();
        ASSERT_EQ (latency, 1920);

        std::vector<std::vector<float>> input (6, std::vector<float> (8192, 0.0f));
        for (int c = 0; c < 6; ++c)
            input[(size_t) c][(size_t) (300 + 11 * c)] = (float) (c + 1) * 0.1f;
        const auto y = h.run (input, 512);
        for (int c = 2; c < 6; ++c)
        {
            const auto expected = delayedCopy (input[(size_t) c], latency);
            EXPECT_EQ (y[(size_t) c], expected) << "channel " << c << ", bypass " << bypass;
        }
    }
}
