#include "AllocationCounter.h"
#include "LockCounter.h"
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace brevonix;
using namespace brevonix::test;

namespace
{
    struct LatencyChanges : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
        {
            if (details.latencyChanged)
                latencies.push_back (p->getLatencySamples());
        }
        std::vector<int> latencies;
    };

    void dispatchMessages()
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (4 * BrevonixProcessor::modePollMilliseconds + 50);
    }

    /** A processor at the given rate whose Vocal path counts as built. */
    std::unique_ptr<ProcessorHarness> withStreamingPath (double rate)
    {
        auto h = std::make_unique<ProcessorHarness>();
        h->prepare (rate, 512);
        h->processor->engineHost.streamingReady = true;
        h->prepare (rate, 512);
        return h;
    }
}

TEST (ModeListener, ChangesFromAnotherThreadCollapseIntoOneUpdateWithTheLastValue)
{
    auto h = withStreamingPath (44100.0);
    LatencyChanges changes;
    h->processor->addListener (&changes);
    ASSERT_EQ (h->processor->getLatencySamples(), 1890);

    std::thread automation ([&] {
        for (float v : { 1.0f, 0.0f, 1.0f, 0.0f, 1.0f })
            h->setParameter (paramIds::mode, v);
    });
    automation.join();

    EXPECT_EQ (h->processor->getCurrentMode(), 1);
    EXPECT_EQ (h->processor->getLatencySamples(), 1890) << "nothing changes before the message thread runs";
    EXPECT_TRUE (changes.latencies.empty());

    dispatchMessages();
    EXPECT_EQ (h->processor->getLatencySamples(), 2772);
    EXPECT_EQ (changes.latencies, std::vector<int> { 2772 });
    EXPECT_TRUE (h->processor->engineHost.useStreamingModels.load());
    h->processor->removeListener (&changes);
}

TEST (ModeListener, OnTheMessageThreadTheUpdateIsImmediate)
{
    auto h = withStreamingPath (48000.0);
    h->setParameter (paramIds::mode, 1.0f);
    EXPECT_EQ (h->processor->getLatencySamples(), 2880);
    EXPECT_TRUE (h->processor->engineHost.useStreamingModels.load());
    h->processor->engineHost.streamingResetPending.store (false);

    h->setParameter (paramIds::mode, 0.0f);
    EXPECT_EQ (h->processor->getLatencySamples(), 1920);
    EXPECT_FALSE (h->processor->engineHost.useStreamingModels.load());
    EXPECT_TRUE (h->processor->engineHost.streamingResetPending.load());
}

TEST (ModeListener, VocalWithoutStreamingEnginesKeepsTheLibraryLatency)
{
    ProcessorHarness h;
    h.prepare (96000.0, 512);
    h.processor->engineHost.streamingReady = false;
    h.setParameter (paramIds::mode, 1.0f);
    EXPECT_EQ (h.processor->getCurrentMode(), 1);
    EXPECT_EQ (h.processor->getLatencySamples(), 4093);
    EXPECT_FALSE (h.processor->engineHost.useStreamingModels.load());
}

TEST (ModeListener, RestoredVocalStateBeforePrepareReportsTheLibraryLatency)
{
    BrevonixProcessor p;
    p.setMode (1);
    EXPECT_EQ (p.getLatencySamples(), 1920);
}

// A prepare in Vocal leaves nothing to switch: a host that prepares and then
// waits before playing must not see "Switching…" all that time.
TEST (ModeListener, PreparedInVocalIsNotSwitchingBeforeTheFirstBlock)
{
    auto h = withStreamingPath (48000.0);
    h->setParameter (paramIds::mode, 1.0f);
    h->prepare (48000.0, 512);
    EXPECT_TRUE (h->processor->engineHost.useStreamingModels.load());
    EXPECT_FALSE (h->processor->engineHost.isSwitching());
}

// Host automation of the mode arrives on the audio thread. Taking it may not
// lock or allocate there (posting a message to the message thread does both);
// the message thread takes it up by itself soon after.
TEST (ModeListener, AChangeOnTheAudioThreadTakesNoLockAllocatesNothingAndStillArrives)
{
    auto h = withStreamingPath (48000.0);
    ASSERT_EQ (h->processor->getLatencySamples(), 1920);

    long locks = 0, allocations = 0;
    const juce::String modeId (paramIds::mode);   // the tree hands over the parameter's own ID
    std::thread audio ([&] {
        LockCounter lockCounter;
        AllocationCounter allocationCounter;
        h->processor->parameterChanged (modeId, 1.0f);
        locks = lockCounter.count();
        allocations = allocationCounter.count();
    });
    audio.join();

    if (lockCountingAvailable())
    {
        EXPECT_EQ (locks, 0);
    }
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (h->processor->getCurrentMode(), 1);

    dispatchMessages();
    EXPECT_EQ (h->processor->getLatencySamples(), 2880);
    EXPECT_TRUE (h->processor->engineHost.useStreamingModels.load());
}

// An offline render takes a mode change at the block it arrives in, the dry
// signal's latency included, however the message thread's poll falls: two
// exports of the same automation are the same. Unbound, the library path
// passes frames through with its delay (1920 in all) and Vocal without
// engines with the adapter's alone (480).
TEST (ModeListener, OfflineAChangeTakesEffectAtTheBlockItArrivesIn)
{
    constexpr int block = 480, toVocal = 20, toNarration = 40, blocks = 60;
    constexpr int vocalFrom = toVocal * block, narrationFrom = toNarration * block;
    const auto x = ramp (blocks * block, 1.0e-4f);
    auto at = [&] (int i) { return i < 0 ? 0.0f : x[(size_t) i]; };

    for (const bool bypassed : { false, true })
    {
        SCOPED_TRACE (bypassed ? "bypassed: the dry signal" : "processed");
        auto h = std::make_unique<ProcessorHarness>();
        h->prepare (48000.0, block);
        h->processor->engineHost.streamingReady = true;
        h->setParameter (paramIds::bypass, bypassed ? 1.0f : 0.0f);
        h->processor->setNonRealtime (true);
        h->prepare (48000.0, block);

        // The render runs on its own thread, paced so that the message
        // thread's poll comes in between its blocks.
        std::vector<float> y (x.size());
        std::atomic<bool> done { false };
        std::thread render ([&] {
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            for (int b = 0; b < blocks; ++b)
            {
                if (b == toVocal || b == toNarration)
                    h->setParameter (paramIds::mode, b == toVocal ? 1.0f : 0.0f);
                for (int c = 0; c < 2; ++c)
                    buffer.copyFrom (c, 0, x.data() + b * block, block);
                h->processor->processBlock (buffer, midi);
                std::copy_n (buffer.getReadPointer (0), block, y.data() + b * block);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            done = true;
        });
        while (! done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        render.join();

        for (int i = 0; i < (int) y.size(); ++i)
        {
            float expected;
            if (bypassed)
                expected = at (i - (i >= vocalFrom && i < narrationFrom ? 2880 : 1920));
            else if (i < vocalFrom + 480)
                expected = at (i - 1920);
            else if (i < narrationFrom + 480)
                expected = at (i - 480);
            else   // back on the library path, nothing from before Vocal comes out
                expected = i < narrationFrom + 1920 ? 0.0f : at (i - 1920);
            ASSERT_EQ (y[(size_t) i], expected) << "sample " << i;
        }

        dispatchMessages();
        EXPECT_EQ (h->processor->getLatencySamples(), 1920);
        EXPECT_FALSE (h->processor->engineHost.useStreamingModels.load());
    }
}
