// Real mouse events through a window on the display: double-click opening the
// field, and the desktop-wide click listener closing it. Runs under Xvfb.
#include "ControlRendering.h"

#include "ui/controls/ArdenfellHardwareKnob.h"
#include "ui/controls/ArdenfellSelectButton.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
namespace
{
    // Runs the message loop for ms milliseconds so the peer, repaints and callbacks posted by the
    // controls are handled before the test checks state.
    void pumpMessages (int ms = 30)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    // A window holding two knobs and a button, laid out as in the editor.
    class KnobWindow : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Without a primary display no peer can be made and every test here would fail, so the
            // fixture skips instead.
            if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
                GTEST_SKIP() << "no display";

            // Window size and child bounds copy the editor layout, so the fixed points in the
            // tests hit the same controls: strengthCentre (404, 370) is the strength knob's origin
            // (364, 330) plus 40.
            window.setBounds (0, 0, 800, 488);
            window.setOpaque (true);
            for (auto* knob : { &strength, &voiceProtect })
            {
                knob->setRange (0.0, 100.0, 0.1);
                // Both knobs start at 50, which is the text the opened field is expected to show.
                knob->setValue (50.0, juce::dontSendNotification);
                window.addAndMakeVisible (*knob);
            }
            strength.setBounds (364, 330, 80, 80);
            voiceProtect.setBounds (564, 330, 80, 80);
            narration.setBounds (26, 160, 172, 54);
            window.addAndMakeVisible (narration);
            // addToDesktop gives the window a native peer with no style flags; the 100 ms pump
            // lets it appear before SetUp asserts that the peer exists.
            window.addToDesktop (0);
            window.setVisible (true);
            pumpMessages (100);
            ASSERT_NE (window.getPeer(), nullptr);
        }

        void TearDown() override
        {
            // SetUp may skip before adding the window, so it is removed only when on the desktop;
            // the pump then handles pending messages while the controls still exist.
            if (window.isOnDesktop())
                window.removeFromDesktop();
            pumpMessages();
        }

        // Sends a raw event straight to the peer at window coordinates (the window sits at 0, 0);
        // the peer reads a change of the left-button modifier between successive calls as a press
        // or a release.
        void mouse (juce::Point<int> at, bool buttonDown)
        {
            const auto mods = buttonDown ? juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier)
                                         : juce::ModifierKeys();
            window.getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at.toFloat(), mods,
                                                juce::MouseInputSource::defaultPressure, 0.0f,
                                                juce::Time::currentTimeMillis());
        }

        // A move with no button comes first, so the pointer is over the target before the press
        // and release.
        void click (juce::Point<int> at)
        {
            mouse (at, false);
            mouse (at, true);
            mouse (at, false);
        }

        // The second press follows at once at the same point, inside the double-click timeout, so
        // JUCE counts it as a second click.
        void doubleClick (juce::Point<int> at)
        {
            click (at);
            mouse (at, true);
            mouse (at, false);
        }

        struct Window : juce::Component
        {
            // setOpaque (true) in SetUp requires every pixel to be painted, hence the full fill.
            void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff0f1419)); }
        };

        // Declared first, so it is constructed before and destroyed after the knobs and the
        // button.
        ArdenfellTheme::TypefaceLoader fonts;
        Window window;
        ArdenfellHardwareKnob strength { 2, 0 }, voiceProtect { 2, 0 };
        ArdenfellSelectButton narration { "modeNarration", "NARRATION", "Speech" };
        const juce::Point<int> strengthCentre { 404, 370 }, voiceProtectCentre { 604, 370 };
    };
}

TEST_F (KnobWindow, DoubleClickOpensTheField)
{
    doubleClick (strengthCentre);
    ASSERT_TRUE (strength.isValueEditorOpen());
    EXPECT_EQ (strength.getValueEditor()->getText(), "50");
    EXPECT_DOUBLE_EQ (strength.getValue(), 50.0) << "the double-click itself does not move the knob";
    strength.closeValueEditor (false);
}

TEST_F (KnobWindow, ClickInsideTheFieldKeepsItOpen)
{
    doubleClick (strengthCentre);
    ASSERT_TRUE (strength.isValueEditorOpen());
    strength.getValueEditor()->insertTextAtCaret ("61");
    // The field sits at (364, 360, 80, 20), so y = 370 is inside it while x = 380 is off its
    // centre.
    click ({ 380, 370 }); // inside the field (364..444, 360..380), away from its centre
    EXPECT_TRUE (strength.isValueEditorOpen());
    EXPECT_DOUBLE_EQ (strength.getValue(), 50.0);
    strength.closeValueEditor (false);
}

TEST_F (KnobWindow, ClickElsewhereCommits)
{
    struct Case { const char* name; juce::Point<int> where; };
    // The last case lies in the knob's bounds (y 330 to 410) but above the field's rows 360 to
    // 380.
    const Case cases[] {
        { "another knob", voiceProtectCentre },
        { "a button", { 112, 187 } },
        { "the window background", { 700, 60 } },
        { "the knob itself, outside the field", { 404, 335 } },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The previous case committed 73, so the value is reset before each reopen.
        strength.setValue (50.0, juce::dontSendNotification);
        doubleClick (strengthCentre);
        ASSERT_TRUE (strength.isValueEditorOpen());
        strength.getValueEditor()->insertTextAtCaret ("73");

        click (c.where);

        EXPECT_FALSE (strength.isValueEditorOpen());
        EXPECT_DOUBLE_EQ (strength.getValue(), 73.0);
        // Without waiting out the double-click timeout, the first click of the next case's
        // double-click would continue this case's click count.
        pumpMessages(); // let the double-click timer of the next case lapse
        juce::Thread::sleep (juce::MouseEvent::getDoubleClickTimeout() + 50);
    }
}

TEST_F (KnobWindow, OnlyTheOpenKnobListens)
{
    doubleClick (strengthCentre);
    ASSERT_TRUE (strength.isValueEditorOpen());
    strength.getValueEditor()->insertTextAtCaret ("30");
    // Waits so the double-click on the second knob starts a fresh click count.
    juce::Thread::sleep (juce::MouseEvent::getDoubleClickTimeout() + 50);
    doubleClick (voiceProtectCentre);
    EXPECT_FALSE (strength.isValueEditorOpen());
    EXPECT_DOUBLE_EQ (strength.getValue(), 30.0);
    ASSERT_TRUE (voiceProtect.isValueEditorOpen());
    voiceProtect.getValueEditor()->insertTextAtCaret ("90");
    // Closes without committing the typed 90, so voiceProtect keeps 50.
    voiceProtect.closeValueEditor (false);
    click ({ 700, 60 }); // no listener left behind: nothing commits any more
    EXPECT_DOUBLE_EQ (voiceProtect.getValue(), 50.0);
    EXPECT_DOUBLE_EQ (strength.getValue(), 30.0);
}
}
