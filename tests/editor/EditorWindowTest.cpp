// The window on a real desktop (run under Xvfb): mouse events travel through the
// peer as the windowing system delivers them.
#include "EditorFixture.h"
#include "editor/EditorTexts.h"

#include <atomic>
#include <random>
#include <thread>

namespace brevonix::test
{
    namespace
    {
        // One hover probe: a point in editor coordinates, the info key expected there, and a label
        // that is streamed into each failure message.
        struct ZoneCase
        {
            float x, y;
            // Empty where no zone contains the point; juce::String of an empty C string compares
            // equal to the empty key the editor reports there.
            const char* key;
            const char* where;
        };

        // Both the static lookup test and the real-mouse test walk this table, so the two paths
        // must agree point for point. Several probes sit on a zone's edge or just past it, such as
        // the VOCAL button's last pixel, where an off-by-one in a boundary would show.
        const ZoneCase zoneCases[] {
            { 30, 150, "mode", "NARRATION button" },
            { 197, 259, "mode", "VOCAL button, last pixel" },
            { 100, 200, "", "gap between the mode buttons" },
            { 100, 300, "mode", "mode status text" },
            { 100, 340, "", "below the status text" },
            { 364, 330, "strength", "STRENGTH knob corner" },
            { 444, 370, "", "right of the STRENGTH knob" },
            { 404, 430, "strength", "STRENGTH label" },
            { 404, 450, "strength", "Amount caption" },
            { 504, 370, "", "panel between the knobs" },
            { 604, 370, "voice", "VOICE PROTECT knob" },
            { 540, 459, "voice", "Keep voice caption" },
            { 700, 20, "bypass", "BYPASS button" },
            { 639, 20, "", "left of the BYPASS button" },
            { 400, 70, "", "info bar" },
            { 300, 30, "", "header" },
            { 500, 200, "view", "spectrum" },
            { 770, 309, "", "right of the spectrum" },
            { 5, 480, "", "backdrop" }
        };
    }

    // Calls hoverKeyAt directly, with no window, peer or mouse event, so a failure here lies in
    // the zone geometry and not in event delivery.
    TEST (HoverZones, FirstContainingZoneGivesTheKey)
    {
        for (const auto& c : zoneCases)
            EXPECT_EQ (BrevonixEditor::hoverKeyAt ({ c.x, c.y }), juce::String (c.key)) << c.where;
    }

    // Puts the fixture's editor on the desktop so that test events enter through its
    // ComponentPeer, the same path that events from the windowing system take.
    class EditorWindow : public EditorFixture
    {
    protected:
        void SetUp() override
        {
            EditorFixture::SetUp();
            editor->setTopLeftPosition (40, 40);
            // The peer exists only once the editor is on the desktop, so getPeer must follow
            // addToDesktop. A fatal assertion in SetUp skips the test body when no display is
            // available.
            editor->addToDesktop (0);
            editor->setVisible (true);
            peer = editor->getPeer();
            ASSERT_NE (peer, nullptr) << "needs a display (run under xvfb-run)";
        }

        void TearDown() override
        {
            // Moves the pointer off the window while the editor still exists, so the editor
            // receives its exit before the fixture destroys it.
            moveTo ({ -50, -50 });
            EditorFixture::TearDown();
        }

        void send (juce::Point<float> p, juce::ModifierKeys mods)
        {
            time += 400;   // far enough apart never to count as a double-click
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods,
                                    juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
        }

        void moveTo (juce::Point<float> p) { send (p, juce::ModifierKeys()); }

        // The move comes first so the component under the point has already seen the pointer
        // arrive. The peer tells a press from a release by the change of button modifiers between
        // the second and third events.
        void clickAt (juce::Point<float> p)
        {
            moveTo (p);
            send (p, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
            send (p, juce::ModifierKeys());
        }

        juce::ComponentPeer* peer = nullptr;
        // Starts at the real clock and only grows, so event times keep increasing within one test.
        juce::int64 time = juce::Time::currentTimeMillis();
    };

    // Visits the probes in table order, so each move also leaves the previous zone. The bar must
    // show the key's own text, or the default text when the key is empty.
    TEST_F (EditorWindow, MouseOverZonesSetsTheInfoKey)
    {
        for (const auto& c : zoneCases)
        {
            moveTo ({ c.x, c.y });
            EXPECT_EQ (editor->infoBar.getKey(), juce::String (c.key)) << c.where;
            const auto expected = juce::String (c.key).isEmpty() ? defaultInfoText() : infoTextForKey (c.key);
            EXPECT_EQ (editor->infoBar.getText(), expected) << c.where;
        }
    }

    // Steps along y 370 from the STRENGTH knob to VOICE PROTECT in 4 px steps, 51 positions,
    // recording the key only when it changes. "strength||voice" means one empty stretch over the
    // panel between the two keys, with no flicker back.
    TEST_F (EditorWindow, KnobToKnobCrossesTheDefaultHint)
    {
        juce::StringArray seen;
        for (float x = 404; x <= 604; x += 4)
        {
            moveTo ({ x, 370 });
            if (seen.isEmpty() || seen[seen.size() - 1] != editor->infoBar.getKey())
                seen.add (editor->infoBar.getKey());
        }
        EXPECT_EQ (seen.joinIntoString ("|"), "strength||voice");
    }

    TEST_F (EditorWindow, LeavingTheWindowClearsTheKeyButMovingBetweenChildrenDoesNot)
    {
        moveTo ({ 404, 370 });   // on the knob, a child
        ASSERT_EQ (editor->infoBar.getKey(), "strength");
        moveTo ({ 404, 450 });   // onto the caption, painted by the editor itself: the knob's exit lies inside
        EXPECT_EQ (editor->infoBar.getKey(), "strength");

        moveTo ({ 604, 370 });
        ASSERT_EQ (editor->infoBar.getKey(), "voice");
        moveTo ({ 900, 370 });   // outside the window
        EXPECT_EQ (editor->infoBar.getKey(), "");
        EXPECT_EQ (editor->infoBar.getText(), defaultInfoText());
    }

    // Clicking only writes nc_model (1 for VOCAL, 0 for NARRATION). The buttons' selection follows
    // the parameter only on the editor's next timer tick, which the test runs by hand.
    TEST_F (EditorWindow, ClickingVocalSetsTheModeAndSelectsAtTheNextTick)
    {
        ASSERT_TRUE (editor->narrationButton.isSelected());
        clickAt ({ 112, 233 });
        EXPECT_EQ (parameterValue ("nc_model"), 1.0f);
        EXPECT_FALSE (editor->vocalButton.getToggleState());   // the click itself toggles nothing
        editor->runTimerTick();
        EXPECT_TRUE (editor->vocalButton.isSelected());
        EXPECT_FALSE (editor->narrationButton.isSelected());

        clickAt ({ 112, 169 });
        EXPECT_EQ (parameterValue ("nc_model"), 0.0f);
        editor->runTimerTick();
        EXPECT_TRUE (editor->narrationButton.isSelected());
    }

    // Unlike the mode buttons, the bypass button's toggle state is already set when the click
    // returns. A second click at the same point puts the parameter back to 0.
    TEST_F (EditorWindow, ClickingBypassTogglesTheParameter)
    {
        clickAt ({ 700, 28 });
        EXPECT_EQ (parameterValue ("bypass"), 1.0f);
        EXPECT_TRUE (editor->bypassButton.getToggleState());
        clickAt ({ 700, 28 });
        EXPECT_EQ (parameterValue ("bypass"), 0.0f);
    }

    // Knobs take their values from parameter changes. valueToText rounds to a whole number, with
    // both 75.5 and 76.5 giving "76", so not every half rounds up.
    TEST_F (EditorWindow, KnobsFollowTheirParameters)
    {
        setParameter ("strength", 40.0f);
        setParameter ("voice_protect", 12.0f);
        EXPECT_DOUBLE_EQ (editor->strengthKnob.getValue(), 40.0);
        EXPECT_DOUBLE_EQ (editor->voiceProtectKnob.getValue(), 12.0);

        struct Case { double value; const char* text; };
        for (const auto c : { Case { 75.5, "76" }, Case { 76.5, "76" }, Case { 0.4, "0" }, Case { 99.6, "100" } })
            EXPECT_EQ (editor->strengthKnob.valueToText (c.value), juce::String (c.text)) << c.value;
    }

    // A host opens and closes the window again and again while its audio thread runs.
    TEST (EditorLifecycle, OpensAndClosesAHundredTimesWhileAudioRuns)
    {
        // Built in the test itself rather than taken from the fixture, and prepared for stereo at
        // 48 kHz in 480-sample blocks, the block size the audio thread uses.
        BrevonixProcessor processor;
        processor.setPlayConfigDetails (2, 2, 48000.0, 480);
        processor.prepareToPlay (48000.0, 480);

        std::atomic<bool> running { true };
        std::atomic<int> blocks { 0 };
        // Until running turns false, the thread fills each block with noise in ±0.3 from a fixed
        // seed, processes it, counts it and sleeps 2 ms. The editor is therefore opened and closed
        // while blocks keep arriving.
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, 480);
            juce::MidiBuffer midi;
            std::minstd_rand random (7);
            std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
            while (running.load())
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 480; ++i)
                        buffer.setSample (c, i, noise (random));
                processor.processBlock (buffer, midi);
                ++blocks;
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        for (int i = 0; i < 100; ++i)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorIfNeeded());
            ASSERT_NE (editor, nullptr);
            editor->addToDesktop (0);
            editor->setVisible (true);
            // Every tenth opening pumps the message loop for 60 ms instead of 5 ms, giving timers
            // and painting time to run.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (i % 10 == 0 ? 60 : 5);
            // At i = 0, 25, 50 and 75 the mode alternates 0, 1, 0, 1 while an editor is open.
            if (i % 25 == 0)
                processor.setMode ((i / 25) % 2);
            // Destroys the editor while the audio thread is still processing.
            editor.reset();
        }

        // The thread is joined before the blocks are counted. A last 20 ms pump lets messages
        // still queued from the final editor run before the processor goes out of scope.
        running = false;
        audio.join();
        EXPECT_GT (blocks.load(), 100);
        // After every editor has been reset, the processor must report no active editor.
        EXPECT_EQ (processor.getActiveEditor(), nullptr);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
}
