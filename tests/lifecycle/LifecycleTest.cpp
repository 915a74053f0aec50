#include "FakeLibrary.h"
#include "host/EngineHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace brevonix::test
{
    // Slot paths tell the fake library which constant a set outputs:
    // Narration's sets output 1, Vocal's 2 (plus the fake's level offset).
    class SetLifecycle : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fakeControl().reset();
            ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
            host.setModelPath (1, "2");
            ASSERT_TRUE (host.installInitialSet (0, "1"));
            host.prepare (48000.0, 480, 2);
        }

        void TearDown() override
        {
            fakeControl().holdCreate = false;
            host.shutdown();
            EXPECT_EQ (fakeControl().liveStates(), 0) << "every state is freed at shutdown";
        }

        bool waitForPending()
        {
            return waitUntil ([this] { return host.hasPendingSet(); });
        }

        EngineHost host;
        FrameDriver driver { host };
    };

    TEST_F (SetLifecycle, SwitchKeepsOldSoundForFourFramesThenCrossfadesLinearlyOverFour)
    {
        EXPECT_EQ (driver.frame()[0], 1.0f);

        host.requestModel (1);
        ASSERT_TRUE (waitForPending());

        for (int f = 0; f < 4; ++f)
        {
            const auto y = driver.frame();
            EXPECT_EQ (y.front(), 1.0f) << "warm-up frame " << f;
            EXPECT_EQ (y.back(), 1.0f);
        }
        for (int f = 0; f < 4; ++f)
        {
            const auto y = driver.frame();
            // The new output's weight rises from f/4 at the first sample to just below (f+1)/4.
            EXPECT_NEAR (y.front(), 1.0f + 0.25f * (float) f, 1e-6f) << "crossfade frame " << f;
            EXPECT_NEAR (y[240], 1.0f + 0.25f * ((float) f + 0.5f), 1e-6f);
            EXPECT_NEAR (y.back(), 1.0f + 0.25f * ((float) f + 479.0f / 480.0f), 1e-6f);
        }
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 2.0f);
    }

    TEST_F (SetLifecycle, IsSwitchingFromRequestToEndOfCrossfade)
    {
        fakeControl().holdCreate = true;
        EXPECT_FALSE (host.isSwitching());
        host.requestModel (1);
        EXPECT_TRUE (host.isSwitching()) << "at once after the request";
        EXPECT_EQ (host.requestedModelIndex(), 1);

        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
        EXPECT_TRUE (host.isSwitching()) << "while building";
        driver.frame();
        EXPECT_TRUE (host.isSwitching()) << "audio keeps running while building";

        fakeControl().holdCreate = false;
        ASSERT_TRUE (waitForPending());
        EXPECT_TRUE (host.isSwitching()) << "pending";

        for (int f = 0; f < 8; ++f)
        {
            driver.frame();
            EXPECT_EQ (host.isSwitching(), f < 7) << "after frame " << f;
        }
        EXPECT_EQ (host.requestedModelIndex(), -1);
    }

    TEST_F (SetLifecycle, FailedBuildEndsSwitchAtOnceAndKeepsLiveSet)
    {
        host.setModelPath (1, "fail");
        host.requestModel (1);
        // The failing build may already be over here, so only its end is checked.
        EXPECT_TRUE (waitUntil ([this] { return ! host.isSwitching(); })) << "without any audio frame";
        EXPECT_EQ (host.requestedModelIndex(), -1);
        EXPECT_EQ (driver.frame()[0], 1.0f);
    }

    TEST_F (SetLifecycle, EmptySlotRequestIsIgnored)
    {
        host.requestModel (2);
        host.requestModel (7);
        host.requestModel (-1);
        EXPECT_FALSE (host.isSwitching());
        driver.frame();
        EXPECT_EQ (fakeControl().creates.load(), 2);
    }

    TEST_F (SetLifecycle, QuickSuccessionBuildsOnlyTheLastSlotAndFreesSupersededPendingSet)
    {
        // Narration -> Vocal -> Narration -> Vocal -> Narration while the first build runs.
        fakeControl().holdCreate = true;
        host.requestModel (1);
        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
        fakeControl().levelOffset = 10.0f;   // sets created from now on output 11 / 12
        host.requestModel (0);
        host.requestModel (1);
        host.requestModel (0);
        fakeControl().holdCreate = false;

        // Vocal's set (already being built) goes pending, then the collapsed
        // Narration request replaces it before the audio thread sees it.
        ASSERT_TRUE (waitUntil ([] { return fakeControl().creates.load() == 6 && fakeControl().frees.load() == 2; }));
        EXPECT_EQ (fakeControl().liveStates(), 4) << "live set and the last pending set";
        EXPECT_TRUE (host.isSwitching());

        for (int f = 0; f < 8; ++f)
            driver.frame();
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 11.0f) << "the last request's set is live";
        EXPECT_EQ (fakeControl().processCallsByLevel[12].load(), 0) << "the superseded set never ran";
        EXPECT_EQ (fakeControl().processCallsByLevel[2].load(), 0);
        EXPECT_EQ (fakeControl().creates.load(), 6) << "collapsed requests build once";
    }

    TEST_F (SetLifecycle, TakeOverOfAnOlderRequestKeepsSwitchingForTheNewerOne)
    {
        fakeControl().holdCreate = true;
        host.requestModel (1);
        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
        fakeControl().holdCreate = false;
        ASSERT_TRUE (waitUntil ([] { return fakeControl().creates.load() == 4; }));

        fakeControl().holdCreate = true;
        host.requestModel (0);                 // arrives while Vocal's set waits
        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));

        for (int f = 0; f < 12; ++f)           // Vocal's set is taken over and faded in
            driver.frame();
        EXPECT_EQ (driver.frame()[0], 2.0f);
        EXPECT_TRUE (host.isSwitching()) << "the Narration request is still being built";

        fakeControl().holdCreate = false;
        ASSERT_TRUE (waitUntil ([] { return fakeControl().creates.load() == 6; }));
        ASSERT_TRUE (waitUntil ([this] { driver.frame(); return ! host.isSwitching(); }));
        EXPECT_EQ (driver.frame()[0], 1.0f);
    }

    TEST_F (SetLifecycle, RequestDuringCrossfadeRetiresFadingSetAndRestartsWarmUp)
    {
        host.requestModel (1);
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 6; ++f)            // warm-up, then two crossfade frames
            driver.frame();

        fakeControl().levelOffset = 2.0f;      // Narration's next set outputs 3
        host.requestModel (0);
        ASSERT_TRUE (waitForPending());
        const int narrationFramesBefore = fakeControl().processCallsByLevel[1].load();

        for (int f = 0; f < 4; ++f)
            EXPECT_EQ (driver.frame()[0], 2.0f) << "the Vocal set is now the outgoing one";
        EXPECT_EQ (fakeControl().processCallsByLevel[1].load(), narrationFramesBefore) << "the first set was retired";
        for (int f = 0; f < 4; ++f)
            EXPECT_NEAR (driver.frame()[0], 2.0f + 0.25f * (float) f, 1e-6f);
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 3.0f);

        // Both outgoing sets are freed without another request.
        EXPECT_TRUE (waitUntil ([] { return fakeControl().liveStates() == 2; })) << fakeControl().liveStates();
    }

    // The loader frees what the audio thread retires as soon as it is retired:
    // a set faded out must not stay in memory until the user next switches.
    TEST_F (SetLifecycle, AfterACrossfadeTheOutgoingSetIsFreedWithoutAnotherRequest)
    {
        host.requestModel (1);
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 7; ++f)
            driver.frame();
        ASSERT_TRUE (host.isSwitching());
        std::this_thread::sleep_for (std::chrono::milliseconds (30));
        EXPECT_EQ (fakeControl().liveStates(), 4) << "the outgoing set still fades out";

        driver.frame();
        ASSERT_FALSE (host.isSwitching());
        EXPECT_TRUE (waitUntil ([] { return fakeControl().liveStates() == 2; }, std::chrono::seconds (2)))
            << fakeControl().liveStates() << " states left";
        EXPECT_EQ (driver.frame()[0], 2.0f);
    }

    // A host that starts again (a new prepare, or a reset) must hear what a new
    // host would: no earlier audio in the states, no switch half done.
    TEST_F (SetLifecycle, StartingAfreshResetsTheStatesInPlace)
    {
        EngineHost fresh;
        ASSERT_TRUE (fresh.bindLibrary (fakeLibraryPath()));
        ASSERT_TRUE (fresh.installInitialSet (0, "delay"));
        fresh.prepare (48000.0, 480, 2);
        FrameDriver freshDriver (fresh);

        ASSERT_TRUE (host.installInitialSet (0, "delay"));
        std::vector<float> before (4800), after (4800);
        for (size_t i = 0; i < before.size(); ++i)
        {
            before[i] = std::sin (0.01f * (float) i);
            after[i] = 0.001f * (float) (i % 97);
        }
        driver.signal (before);
        const int createsBefore = fakeControl().creates.load();

        ASSERT_TRUE (host.startAfresh());
        EXPECT_EQ (fakeControl().creates.load(), createsBefore) << "reset in place, nothing built";
        EXPECT_EQ (driver.signal (after), freshDriver.signal (after));
        fresh.shutdown();
    }

    TEST_F (SetLifecycle, StartingAfreshEndsASwitchAtOnce)
    {
        // Pending: taken over without the old set's frames or a crossfade.
        host.requestModel (1);
        ASSERT_TRUE (waitForPending());
        ASSERT_TRUE (host.startAfresh());
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 2.0f);

        // Fading in: the new set alone from the next frame.
        fakeControl().levelOffset = 2.0f;
        host.requestModel (0);
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 5; ++f)
            driver.frame();
        ASSERT_TRUE (host.isSwitching());
        ASSERT_TRUE (host.startAfresh());
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 3.0f);
        EXPECT_TRUE (waitUntil ([] { return fakeControl().liveStates() == 2; })) << "the sets let go are freed";
    }

    TEST_F (SetLifecycle, ReselectingTheLiveModeRebuildsAndCrossfades)
    {
        fakeControl().levelOffset = 4.0f;      // Narration's new set outputs 5
        host.requestModel (0);
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 4; ++f)
            EXPECT_EQ (driver.frame()[0], 1.0f);
        EXPECT_EQ (driver.frame()[0], 1.0f);   // crossfade starts at weight 0
        EXPECT_GT (driver.frame()[0], 1.0f);
        driver.frame();
        driver.frame();
        EXPECT_FALSE (host.isSwitching());
        EXPECT_EQ (driver.frame()[0], 5.0f);

        // The next request wakes the loader, which frees the retired set first.
        host.setModelPath (1, "fail");
        host.requestModel (1);
        ASSERT_TRUE (waitUntil ([this] { return ! host.isSwitching(); }));
        EXPECT_EQ (fakeControl().liveStates(), 2);
    }

    TEST_F (SetLifecycle, OneChannelFeedsOnlyStateZero)
    {
        host.prepare (48000.0, 480, 1);
        FrameDriver mono (host, 1);
        for (int f = 0; f < 3; ++f)
            EXPECT_EQ (mono.frame()[0], 1.0f);
        EXPECT_EQ (fakeControl().statesUsed.load(), 1);
        EXPECT_EQ (fakeControl().liveStates(), 2) << "state 1 exists but is never fed";
    }

    TEST_F (SetLifecycle, ParametersArePushedEveryFrame)
    {
        host.strength = 0.0f;
        host.voiceProtect = 1.0f;
        driver.frame();
        EXPECT_FLOAT_EQ (fakeControl().lastAttenLim.load(), 0.1f);
        EXPECT_FLOAT_EQ (fakeControl().lastPostFilterBeta.load(), 0.0f);

        host.strength = 0.75f;
        host.voiceProtect = 0.85f;
        driver.frame();
        EXPECT_FLOAT_EQ (fakeControl().lastAttenLim.load(), 75.0f);
        EXPECT_FLOAT_EQ (fakeControl().lastPostFilterBeta.load(), 0.15f * 0.05f);
    }

    TEST_F (SetLifecycle, InstallingAgainReplacesAndFreesTheLiveSet)
    {
        ASSERT_TRUE (host.installInitialSet (0, "3"));
        EXPECT_EQ (fakeControl().liveStates(), 2);
        EXPECT_EQ (driver.frame()[0], 3.0f);
        EXPECT_FALSE (host.installInitialSet (3, "3"));
        EXPECT_FALSE (host.installInitialSet (0, "fail"));
        EXPECT_EQ (driver.frame()[0], 3.0f) << "a failed install keeps the live set";
    }

    // Vocal with streaming engines, then Narration, then Vocal again while the
    // library path's new set is somewhere between requested and faded in. On the
    // streaming path nothing may stay pending: the status follows the streaming
    // engines, and every library set but the live one is freed without a frame
    // of the library path having to run.
    class StreamingAfterLibraryRequest : public SetLifecycle
    {
    protected:
        void SetUp() override
        {
            SetLifecycle::SetUp();
            host.streamingReady = true;   // no engines: the streaming path leaves frames as they are
            host.enterStreamingPath();
            driver.frame();
            ASSERT_FALSE (host.isSwitching());
        }

        void toNarration()
        {
            host.streamingResetPending = true;
            host.useStreamingModels = false;
            host.requestModel (0);
        }

        void expectSettledOnTheStreamingPath()
        {
            EXPECT_TRUE (host.isSwitching()) << "until the engines' reset at the next frame";
            driver.frame();
            EXPECT_FALSE (host.isSwitching());
            EXPECT_TRUE (waitUntil ([this] { return fakeControl().liveStates() == 2; }))
                << fakeControl().liveStates() << " states left, pending " << host.hasPendingSet();
            EXPECT_FALSE (host.hasPendingSet());
            EXPECT_EQ (host.requestedModelIndex(), -1);
            for (int f = 0; f < 10; ++f)
            {
                driver.frame();
                EXPECT_FALSE (host.isSwitching()) << "frame " << f;
            }
        }
    };

    TEST_F (StreamingAfterLibraryRequest, WhileTheSetIsBuilding)
    {
        fakeControl().holdCreate = true;
        toNarration();
        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
        EXPECT_TRUE (host.isSwitching());

        host.enterStreamingPath();
        fakeControl().holdCreate = false;
        ASSERT_TRUE (waitUntil ([] { return fakeControl().creates.load() == 4; }));
        expectSettledOnTheStreamingPath();
        EXPECT_EQ (fakeControl().processCallsByLevel[1].load(), 0) << "no library frame ran";
    }

    TEST_F (StreamingAfterLibraryRequest, BeforeTheBuildStarts)
    {
        fakeControl().holdCreate = true;
        toNarration();
        ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
        toNarration();                 // queued behind the build under way
        host.enterStreamingPath();
        fakeControl().holdCreate = false;
        ASSERT_TRUE (waitUntil ([] { return fakeControl().creates.load() == 4; }));
        expectSettledOnTheStreamingPath();
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        EXPECT_EQ (fakeControl().creates.load(), 4) << "the queued request was dropped, not built";
        EXPECT_EQ (fakeControl().liveStates(), 2);
    }

    TEST_F (StreamingAfterLibraryRequest, WhileTheSetIsPending)
    {
        toNarration();
        ASSERT_TRUE (waitForPending());
        host.enterStreamingPath();
        expectSettledOnTheStreamingPath();
    }

    TEST_F (StreamingAfterLibraryRequest, DuringTheCrossfade)
    {
        toNarration();
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 6; ++f)    // taken over: warm-up, then two crossfade frames
            driver.frame();
        ASSERT_TRUE (host.isSwitching());

        host.enterStreamingPath();
        expectSettledOnTheStreamingPath();

        // Back on the library path the new set plays alone, with no crossfade left over.
        host.useStreamingModels = false;
        EXPECT_EQ (driver.frame()[0], 1.0f);
        EXPECT_FALSE (host.isSwitching());
    }

    TEST_F (StreamingAfterLibraryRequest, AfterACompletedSwitchTheRetiredSetIsFreed)
    {
        toNarration();
        ASSERT_TRUE (waitForPending());
        for (int f = 0; f < 8; ++f)
            driver.frame();
        ASSERT_FALSE (host.isSwitching());
        // The outgoing set waits on the retired stack until the loader thread,
        // woken by its retirement, frees it: on a busy machine that may
        // already have happened.
        const int live = fakeControl().liveStates();
        ASSERT_TRUE (live == 4 || live == 2) << live << " states alive";

        host.enterStreamingPath();
        expectSettledOnTheStreamingPath();
    }

    TEST (SetLifecycleShutdown, DestroyingWhileASetIsBuildingWaitsAndFreesEverything)
    {
        fakeControl().reset();
        {
            EngineHost host;
            ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
            host.setModelPath (1, "2");
            ASSERT_TRUE (host.installInitialSet (0, "1"));
            host.prepare (48000.0, 480, 2);

            fakeControl().holdCreate = true;
            host.requestModel (1);
            ASSERT_TRUE (waitUntil ([] { return fakeControl().createsWaiting.load() > 0; }));
            host.requestModel (0);   // a request arriving with the quit is still served

            std::thread release ([] {
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
                fakeControl().holdCreate = false;
            });
            host.shutdown();         // waits for the build and the pending request
            release.join();
            EXPECT_EQ (fakeControl().creates.load(), 6);
            EXPECT_EQ (fakeControl().liveStates(), 0);
            EXPECT_FALSE (host.isSwitching());
        }
        EXPECT_EQ (fakeControl().liveStates(), 0);
    }

    TEST (SetLifecycleShutdown, DestructorAloneShutsDown)
    {
        fakeControl().reset();
        {
            EngineHost host;
            ASSERT_TRUE (host.bindLibrary (fakeLibraryPath()));
            host.setModelPath (1, "2");
            ASSERT_TRUE (host.installInitialSet (0, "1"));
            host.prepare (48000.0, 480, 2);
            fakeControl().createSleepMs = 20;
            host.requestModel (1);
        }
        EXPECT_EQ (fakeControl().liveStates(), 0);
        fakeControl().reset();
    }
}
