/*
 * Tests the processor's bypass crossfade and the host-bypass path at 48 kHz, plus the mono layout
 * and the input and output taps. The harness makes the processed signal the input delayed by 480
 * and the dry signal the input delayed by 2880, so each output sample shows which path it came
 * from. Inside a ramp, the processed gain is recovered as (y - dry) / (processed - dry) and
 * compared with a linear 960-sample slope.
 */
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brevonix;
using namespace brevonix::test;

namespace
{
    // Every toggle point is a multiple of this, e.g. 24064 = 94 × 256, so each change lands
    // exactly at a block start.
    constexpr int block = 256;
    constexpr int rampLength = 960;   // 20 ms at 48 kHz

    /** A processor whose processed signal differs from its dry signal: the Vocal
        path is marked available but has no engines, so frames pass through the
        adapter (one frame late) while the dry signal follows the reported 2880. */
    std::unique_ptr<ProcessorHarness> makeDistinctPathHarness (bool bypassAtPrepare = false)
    {
        auto h = std::make_unique<ProcessorHarness> (2);
        // The first prepare must come before streamingReady is set. The second prepare then takes
        // up the ready flag, the mode and the bypass, so a bypass set before it starts with no
        // ramp.
        h->prepare (48000.0, block);
        h->processor->engineHost.streamingReady = true;
        h->setParameter (paramIds::mode, 1.0f);
        h->setParameter (paramIds::bypass, bypassAtPrepare ? 1.0f : 0.0f);
        h->prepare (48000.0, block);
        return h;
    }

    std::vector<float> signal (int length)
    {
        std::vector<float> x ((size_t) length);
        for (int i = 0; i < length; ++i)
            x[(size_t) i] = 0.5f * std::sin (0.01f * (float) i) + 0.3f * std::sin (0.173f * (float) i);
        return x;
    }

    // The first `by` samples stay zero, matching the silence the processor emits while its delay
    // fills.
    std::vector<float> delayed (const std::vector<float>& x, int by)
    {
        std::vector<float> y (x.size(), 0.0f);
        for (size_t i = (size_t) by; i < x.size(); ++i)
            y[i] = x[i - (size_t) by];
        return y;
    }

    /** Runs blocks through processBlock, or through processBlockBypassed as the
        VST3 client does while the host's own bypass is engaged. */
    void processBlocks (ProcessorHarness& h, const std::vector<float>& x, int from, int to, std::vector<float>& out,
                        bool hostBypassed = false)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        // from and to must be multiples of block; each pass copies a full block from x.
        for (int pos = from; pos < to; pos += block)
        {
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, x.data() + pos, block);
            if (hostBypassed)
                h.processor->processBlockBypassed (buffer, midi);
            else
                h.processor->processBlock (buffer, midi);
            std::copy_n (buffer.getReadPointer (0), block, out.data() + pos);
            // Both channels get the same input, so any difference between them means the channels
            // were treated differently.
            for (int i = 0; i < block; ++i)
                ASSERT_EQ (buffer.getSample (1, i), buffer.getSample (0, i));
        }
    }
}

TEST (Bypass, TogglingOnCrossfadesLinearlyOver20msToTheLatencyAlignedInput)
{
    auto h = makeDistinctPathHarness();
    ASSERT_EQ (h->processor->getLatencySamples(), 2880);

    const int length = 48128, toggleAt = 24064;   // a block boundary
    const auto x = signal (length);
    const auto processed = delayed (x, 480);
    const auto dry = delayed (x, 2880);
    std::vector<float> y ((size_t) length);

    processBlocks (*h, x, 0, toggleAt, y);
    h->setParameter (paramIds::bypass, 1.0f);
    processBlocks (*h, x, toggleAt, length, y);

    // Checking starts at 3000, past the 2880 dry delay, so both references already hold signal.
    for (int i = 3000; i < toggleAt; ++i)
        ASSERT_NEAR (y[(size_t) i], processed[(size_t) i], 1e-6f) << i;

    int checked = 0;
    for (int k = 0; k < rampLength; ++k)
    {
        const size_t i = (size_t) (toggleAt + k);
        const float diff = processed[i] - dry[i];
        // Near-equal paths are skipped because dividing by a tiny diff would magnify rounding
        // error.
        if (std::abs (diff) < 0.05f)
            continue;
        const float gain = (y[i] - dry[i]) / diff;
        // The processed gain falls by 1/960 per sample: 0.99896 at k = 0 and 0 at k = 959, so the
        // fade starts on the first sample of the toggle block.
        ASSERT_NEAR (gain, 1.0f - (float) (k + 1) / rampLength, 1e-3f) << "ramp sample " << k;
        ++checked;
    }
    EXPECT_GT (checked, rampLength / 2);

    // Equality is exact here, so after the ramp no processed signal remains mixed in.
    for (int i = toggleAt + rampLength; i < length; ++i)
        ASSERT_EQ (y[(size_t) i], dry[(size_t) i]) << i;
}

TEST (Bypass, OnAtPrepareStartsFullyBypassed)
{
    auto h = makeDistinctPathHarness (true);
    const int length = 8192;
    const auto x = signal (length);
    const auto dry = delayed (x, 2880);
    std::vector<float> y ((size_t) length);
    processBlocks (*h, x, 0, length, y);
    for (int i = 0; i < length; ++i)
        ASSERT_EQ (y[(size_t) i], dry[(size_t) i]) << i;
}

// Our BYPASS and the host's fade alike, and both keep the adapter running, so
// the release fades in the current processed signal, not samples held from
// before the bypass.
TEST (Bypass, EitherCrossfadesToTheAlignedInputAndBackWithTheAdapterKeptCurrent)
{
    // With own false the middle span goes through processBlockBypassed and the parameter is never
    // touched.
    for (const bool own : { true, false })
    {
        SCOPED_TRACE (own ? "BYPASS" : "host bypass");
        auto h = makeDistinctPathHarness();
        const int length = 48128, bypassOn = 9984, bypassOff = 30208;   // block boundaries
        const auto x = signal (length);
        const auto processed = delayed (x, 480);
        const auto dry = delayed (x, 2880);
        std::vector<float> y ((size_t) length);

        processBlocks (*h, x, 0, bypassOn, y);
        if (own)
            h->setParameter (paramIds::bypass, 1.0f);
        processBlocks (*h, x, bypassOn, bypassOff, y, ! own);
        if (own)
            h->setParameter (paramIds::bypass, 0.0f);
        processBlocks (*h, x, bypassOff, length, y);

        // Engaging fades the processed gain from 1 toward 0, and releasing fades it from 0 toward
        // 1, each in 960 steps.
        for (const auto& [from, rising] : { std::pair { bypassOn, false }, std::pair { bypassOff, true } })
        {
            int checked = 0;
            for (int k = 0; k < rampLength; ++k)
            {
                const size_t i = (size_t) (from + k);
                const float diff = processed[i] - dry[i];
                if (std::abs (diff) < 0.05f)
                    continue;
                const float expected = rising ? (float) (k + 1) / rampLength : 1.0f - (float) (k + 1) / rampLength;
                ASSERT_NEAR ((y[i] - dry[i]) / diff, expected, 1e-3f) << (rising ? "release" : "engage") << " ramp sample " << k;
                ++checked;
            }
            EXPECT_GT (checked, rampLength / 2);
        }
        for (int i = bypassOn + rampLength; i < bypassOff; ++i)
            ASSERT_EQ (y[(size_t) i], dry[(size_t) i]) << i;
        // Matching the 480-delayed input right after release shows the adapter kept running during
        // bypass. Held samples from before bypass would fail here.
        for (int i = bypassOff + rampLength; i < length; ++i)
            ASSERT_NEAR (y[(size_t) i], processed[(size_t) i], 1e-6f) << i;
    }
}

// Either bypass holds the output on the dry signal; handing over from one to
// the other neither fades nor steps.
TEST (HostBypass, TogetherWithBypassTheOutputStaysDryUntilBothAreOff)
{
    auto h = makeDistinctPathHarness();
    const int length = 48128;
    // The boundaries are 19, 39, 59 and 79 blocks. The host engages first, own bypass joins, the
    // host leaves, and then own bypass leaves.
    const int hostOn = 4864, ownOn = 9984, hostOff = 15104, ownOff = 20224;   // block boundaries
    const auto x = signal (length);
    const auto processed = delayed (x, 480);
    const auto dry = delayed (x, 2880);
    std::vector<float> y ((size_t) length);

    processBlocks (*h, x, 0, hostOn, y);
    processBlocks (*h, x, hostOn, ownOn, y, true);
    h->setParameter (paramIds::bypass, 1.0f);
    processBlocks (*h, x, ownOn, hostOff, y, true);
    processBlocks (*h, x, hostOff, ownOff, y);
    h->setParameter (paramIds::bypass, 0.0f);
    processBlocks (*h, x, ownOff, length, y);

    // The span runs exactly dry from the end of the first fade to ownOff, so neither ownOn nor
    // hostOff starts a ramp.
    for (int i = hostOn + rampLength; i < ownOff; ++i)
        ASSERT_EQ (y[(size_t) i], dry[(size_t) i]) << i;
    for (int i = ownOff; i < ownOff + rampLength; ++i)
    {
        // One fade remains, at ownOff: g = 1/960 on its first sample, reaching 1 at ownOff + 959.
        const float g = (float) (i - ownOff + 1) / rampLength;
        ASSERT_NEAR (y[(size_t) i], dry[(size_t) i] + g * (processed[(size_t) i] - dry[(size_t) i]), 1e-3f) << i;
    }
    for (int i = ownOff + rampLength; i < length; ++i)
        ASSERT_NEAR (y[(size_t) i], processed[(size_t) i], 1e-6f) << i;
}

TEST (HostBypass, EngagedAtPrepareStartsFullyBypassed)
{
    auto h = makeDistinctPathHarness();
    const int length = 8192;
    const auto x = signal (length);
    const auto dry = delayed (x, 2880);
    std::vector<float> y ((size_t) length);
    // One host-bypassed block precedes the re-prepare. Afterwards output from sample 0 equals the
    // dry signal exactly, leading zeros included, so the prepare starts fully bypassed with empty
    // delay lines.
    processBlocks (*h, x, 0, block, y, true);
    h->prepare (48000.0, block);
    processBlocks (*h, x, 0, length, y, true);
    for (int i = 0; i < length; ++i)
        ASSERT_EQ (y[(size_t) i], dry[(size_t) i]) << i;
}

TEST (Processor, MonoLayoutProcessesOneChannel)
{
    ProcessorHarness h (1);
    h.prepare (48000.0, 512);
    const int latency = h.processor->getLatencySamples();
    // The impulse is expected to leave at its input position plus the reported latency.
    const auto out = h.run ({ impulse (12000, 100) }, 512);
    EXPECT_EQ (peakIndex (out[0]), 100 + latency);
}

TEST (Processor, TapsCarryChannelZeroBeforeAndAfterProcessing)
{
    ProcessorHarness h (2);
    h.prepare (48000.0, 256);
    std::vector<float> left ((size_t) 256, 0.25f), right ((size_t) 256, -0.75f);
    h.run ({ left, right }, 256);

    auto& p = *h.processor;
    // One 256-sample run fills each tap with exactly one block of channel 0.
    ASSERT_EQ (p.inputTapFifo.getNumReady(), 256);
    ASSERT_EQ (p.outputTapFifo.getNumReady(), 256);
    const auto in = p.inputTapFifo.read (256);
    EXPECT_EQ (p.inputTapBuffer[in.startIndex1], 0.25f);
    const auto out = p.outputTapFifo.read (256);
    // The first output block falls inside the latency, so the tap sees silence.
    EXPECT_EQ (p.outputTapBuffer[out.startIndex1], 0.0f) << "the output is still the primed silence";

    // An unread tap drops what does not fit instead of blocking.
    for (int i = 0; i < 40; ++i)
        h.run ({ left, right }, 256);
    // Forty more runs push 10240 samples, yet the ready count never exceeds the capacity.
    EXPECT_LE (p.inputTapFifo.getNumReady(), BrevonixProcessor::tapCapacity);
}
