#include "AllocationCounter.h"
#include "LockCounter.h"
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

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
