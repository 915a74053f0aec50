/*
 * Checks that processBlock and processBlockBypassed make no heap allocation for any block size up
 * to the size announced at prepare. Each case gives a rate, a channel count, the announced size
 * and a sequence of block sizes. Over 110 rounds the plugin's bypass parameter and the host's
 * bypass are switched, so engaging, releasing and overlapping bypass are all measured. Allocations
 * are summed across every block and must total zero.
 */
#include "AllocationCounter.h"
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

using namespace brevonix;
using namespace brevonix::test;

struct AllocationCase { double rate; int channels; int announced; std::vector<int> blocks; };

class NoAllocation : public ::testing::TestWithParam<AllocationCase> {};

TEST_P (NoAllocation, ProcessBlockDoesNotAllocateForBlocksUpToTheAnnouncedSize)
{
    const auto c = GetParam();
    ProcessorHarness h (c.channels);
    h.prepare (c.rate, c.announced);

    juce::AudioBuffer<float> buffer (c.channels, c.announced);
    juce::MidiBuffer midi;
    long allocations = 0;
    // Own bypass is on in rounds 20–39 and 70–79, and the host bypass in rounds 60–89. That gives
    // rounds with own bypass alone, with host bypass alone, and with both together.
    for (int round = 0; round < 110; ++round)
    {
        if (round == 20 || round == 70)
            h.setParameter (paramIds::bypass, 1.0f);
        if (round == 40 || round == 80)
            h.setParameter (paramIds::bypass, 0.0f);
        const bool hostBypassed = round >= 60 && round < 90;   // the host's own bypass, alone and with ours
        for (int n : c.blocks)
        {
            // The last argument avoids reallocating, so shrinking or growing within the size
            // allocated at construction reuses that storage.
            buffer.setSize (c.channels, n, false, false, true);
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, 0.1f * std::sin (0.05f * (float) (i + round)));
            // The counter is created after the buffer is resized and filled, so only the process
            // call itself is counted.
            AllocationCounter counter;
            if (hostBypassed)
                h.processor->processBlockBypassed (buffer, midi);
            else
                h.processor->processBlock (buffer, midi);
            allocations += counter.count();
        }
    }
    EXPECT_EQ (allocations, 0);
}

INSTANTIATE_TEST_SUITE_P (Hosts, NoAllocation, ::testing::Values (
    AllocationCase { 48000.0, 2, 512, { 512, 1, 256, 100, 512 } },
    AllocationCase { 44100.0, 2, 512, { 512, 1, 441, 7, 512 } },
    AllocationCase { 96000.0, 1, 64, { 64, 1, 63 } },
    AllocationCase { 22050.0, 2, 4096, { 4096, 4095, 1 } }));
