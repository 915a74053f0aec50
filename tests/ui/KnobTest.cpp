/*
 * Tests the knob's fixed rotary setup, its accent colour per kind and its value text, then the
 * inline value editor of ArdenfellHardwareKnob. The KnobEditing fixture places the knob in an 800
 * x 488 parent as the editor does and counts listener notifications; openByDoubleClick calls
 * mouseDoubleClick directly with a made-up event, with no window. Keys reach the field through the
 * message loop, so press pumps after each key. Field lifetime is followed with SafePointer: the
 * field leaves its parent at close, is deleted on a later dispatch, and goes at once when its knob
 * is destroyed.
 */
#include "ControlRendering.h"

#include "ui/controls/ArdenfellHardwareKnob.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
namespace
{
    namespace theme = ArdenfellTheme;

    void pumpMessages()
    {
        // 20 ms is enough for the posted key, change and deletion messages these tests wait for.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }

    // Counts sliderValueChanged calls, so tests can tell whether a commit notified listeners and
    // when.
    struct ValueChangeCounter : juce::Slider::Listener
    {
        int changes = 0;
        void sliderValueChanged (juce::Slider*) override { ++changes; }
    };

    // A knob as the editor sets it up: inside an 800 x 488 parent, range 0 to 100 in steps of 0.1.
    class KnobEditing : public ::testing::Test
    {
    protected:
        KnobEditing()
        {
            parent.setBounds (0, 0, 800, 488);
            knob.setRange (0.0, 100.0, 0.1);
            // Set without notification, so the counter starts at zero.
            knob.setValue (50.0, juce::dontSendNotification);
            knob.setBounds (364, 330, 80, 80);
            parent.addAndMakeVisible (knob);
            knob.addListener (&counter);
        }

        ~KnobEditing() override
        {
            // The counter is declared after the knob and so is destroyed first; removing it here
            // keeps the knob from holding a dangling listener, and the pump disposes of closed
            // fields while the parent still exists.
            knob.removeListener (&counter);
            pumpMessages();
        }

        juce::TextEditor& openByDoubleClick()
        {
            // (40, 40) is the centre of the 80 x 80 knob in its own coordinates, and the click
            // count is 2.
            const juce::MouseEvent e (juce::Desktop::getInstance().getMainMouseSource(), { 40.0f, 40.0f },
                                      juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &knob, &knob,
                                      juce::Time::getCurrentTime(), { 40.0f, 40.0f }, juce::Time::getCurrentTime(),
                                      2, false);
            knob.mouseDoubleClick (e);
            EXPECT_TRUE (knob.isValueEditorOpen());
            auto* field = knob.getValueEditor();
            EXPECT_NE (field, nullptr);
            // Returned by reference so tests can compare the field's address across two opens.
            return *field;
        }

        // The field reports keys through its command messages, so they land on the next dispatch.
        static void press (juce::TextEditor& field, int keyCode)
        {
            // Calls the field's key handler directly; the resulting command message is delivered
            // by the pump that follows.
            field.keyPressed (juce::KeyPress (keyCode));
            pumpMessages();
        }

        theme::TypefaceLoader fonts;
        juce::Component parent;
        ArdenfellHardwareKnob knob { 2, 0 };
        ValueChangeCounter counter;
    };
}

TEST (Knob, IsARotaryWithA270DegreeSweep)
{
    ArdenfellKnob knob (2, 0);
    EXPECT_EQ (knob.getSliderStyle(), juce::Slider::RotaryVerticalDrag);
    EXPECT_EQ (knob.getTextBoxPosition(), juce::Slider::NoTextBox);
    const auto rotary = knob.getRotaryParameters();
    // 1.25 pi = 3.926991 and 2.75 pi = 8.63938, a 1.5 pi (270 degree) sweep starting at half past
    // seven.
    EXPECT_NEAR (rotary.startAngleRadians, 3.926991f, 1e-5f);
    EXPECT_NEAR (rotary.endAngleRadians, 8.63938f, 1e-5f);
    EXPECT_TRUE (rotary.stopAtEnd);
}

TEST (Knob, AccentColourByKind)
{
    struct Case { int kind; juce::uint32 argb; };
    // Kinds 7 and -1 fall outside the listed ones and get the same colour as kind 0.
    const Case cases[] { { 0, 0xffc5f536 }, { 1, 0xfff5a623 }, { 2, 0xff36d6e7 }, { 3, 0xff94a3b8 }, { 4, 0xffa78bfa },
                         { 5, 0xff2dd4bf }, { 6, 0xff4a6070 }, { 7, 0xffc5f536 }, { -1, 0xffc5f536 } };
    for (auto& c : cases)
        EXPECT_EQ (ArdenfellKnob (c.kind, 0).getAccentColour().getARGB(), c.argb) << "kind " << c.kind;
}

TEST (Knob, ValueTextUsesTheOwnersFunctionWhenSet)
{
    // Format 3 with a -12 to 12 range gives signed decibels with one decimal, as in
    // KnobValueFormatTest.
    ArdenfellKnob knob (2, 3);
    knob.setRange (-12.0, 12.0, 0.0);
    knob.setValue (2.0, juce::dontSendNotification);
    EXPECT_EQ (knob.getValueText(), "+2.0 dB");

    // The editor's function: JUCE rounding, which takes halves to the even neighbour.
    ArdenfellKnob wholeNumbers (2, 0);
    wholeNumbers.setRange (0.0, 100.0, 0.1);
    wholeNumbers.valueToText = [] (double v) { return juce::String (juce::roundToInt (v)); };
    struct Case { double value; const char* text; };
    // 75.5 and 76.5 both give "76", while 75.4 rounds down to "75".
    for (auto c : { Case { 75.5, "76" }, Case { 76.5, "76" }, Case { 75.4, "75" }, Case { 0.0, "0" }, Case { 100.0, "100" } })
    {
        wholeNumbers.setValue (c.value, juce::dontSendNotification);
        EXPECT_EQ (wholeNumbers.getValueText(), c.text) << c.value;
    }
}

TEST_F (KnobEditing, DoubleClickOpensAFieldOverTheKnob)
{
    auto& field = openByDoubleClick();
    EXPECT_EQ (field.getText(), "50");
    // (0, 2) covers both characters of "50", so the first typed text replaces it.
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, 2)) << "all of it selected";
    EXPECT_EQ (field.getParentComponent(), &parent);
    EXPECT_EQ (parent.getIndexOfChildComponent (&field), parent.getNumChildComponents() - 1) << "on top";
    EXPECT_TRUE (field.isVisible());
    // Same width and x as the knob, 20 high and centred on it: 330 + 40 - 10 = 360.
    EXPECT_EQ (field.getBounds(), juce::Rectangle<int> (364, 360, 80, 20));
    EXPECT_EQ (field.getJustificationType(), juce::Justification::centred);
    EXPECT_FLOAT_EQ (field.getFont().getHeight(), 12.0f);
    EXPECT_EQ (field.getFont().getTypefacePtr(), theme::monoRegularTypeface());
    EXPECT_EQ (field.findColour (juce::TextEditor::backgroundColourId).getARGB(), 0xff1e1e28u);
    EXPECT_EQ (field.findColour (juce::TextEditor::outlineColourId).getARGB(), 0xff3a3a50u);
    EXPECT_EQ (field.findColour (juce::TextEditor::highlightColourId).getARGB(), 0xff3a3a50u);
    EXPECT_EQ (field.findColour (juce::TextEditor::focusedOutlineColourId), theme::accentCyan);
    EXPECT_EQ (field.findColour (juce::TextEditor::textColourId), juce::Colours::white.withAlpha (0.9f));
}

TEST_F (KnobEditing, NarrowKnobGetsAFieldAtLeast54Wide)
{
    knob.setBounds (100, 50, 41, 41);
    // 41 / 2 = 20 is the centre offset; the field is widened to 54 and centred, x = 120 - 27 = 93,
    // and y = 70 - 10 = 60.
    EXPECT_EQ (openByDoubleClick().getBounds(), juce::Rectangle<int> (100 + 20 - 27, 50 + 20 - 10, 54, 20));
}

TEST_F (KnobEditing, InitialTextIgnoresTheValueTextFunction)
{
    // Interval 0 keeps the values unsnapped; the field's text comes from its own rounding, so
    // 50.04 shows "50" and 7.26 shows "7.3" despite valueToText.
    knob.setRange (0.0, 100.0, 0.0);
    knob.valueToText = [] (double) { return juce::String ("ignored"); };
    struct Case { double value; const char* text; };
    for (auto c : { Case { 50.04, "50" }, Case { 50.06, "50.1" }, Case { 7.26, "7.3" }, Case { 100.0, "100" } })
    {
        knob.setValue (c.value, juce::dontSendNotification);
        auto& field = openByDoubleClick();
        EXPECT_EQ (field.getText(), c.text) << c.value;
        // Escape closes without committing, so the next case opens a fresh field.
        press (field, juce::KeyPress::escapeKey);
    }
}

TEST_F (KnobEditing, TypedTextCommitsOnEnterAndIsDiscardedOnEscape)
{
    struct Case { const char* typed; int key; double expected; };
    // Enter parses the text and the knob applies its range and step: 250 and -20 clamp to 100 and
    // 0, "12.5x" keeps its leading 12.5, 12.34 snaps to the 0.1 step as 12.3, and "abc" ends at 0.
    const Case cases[] {
        { "73", juce::KeyPress::returnKey, 73.0 },  { "73", juce::KeyPress::escapeKey, 50.0 },
        { "250", juce::KeyPress::returnKey, 100.0 }, { "abc", juce::KeyPress::returnKey, 0.0 },
        { "12.5x", juce::KeyPress::returnKey, 12.5 }, { "12.34", juce::KeyPress::returnKey, 12.3 },
        { "-20", juce::KeyPress::returnKey, 0.0 },   { "7e1", juce::KeyPress::returnKey, 70.0 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.typed) + (c.key == juce::KeyPress::returnKey ? " + Enter" : " + Escape"));
        knob.setValue (50.0, juce::dontSendNotification);
        auto& field = openByDoubleClick();
        field.insertTextAtCaret (c.typed); // replaces the selected initial text
        // Watches the field so its deletion can be seen without touching a dangling reference.
        juce::Component::SafePointer<juce::TextEditor> watch (&field);

        press (field, c.key);

        EXPECT_FALSE (knob.isValueEditorOpen());
        EXPECT_EQ (knob.getValueEditor(), nullptr);
        EXPECT_NEAR (knob.getValue(), c.expected, 1e-9);
        // Deletion comes on a dispatch after the one that handled the key, so one more pump is
        // needed.
        pumpMessages();
        EXPECT_EQ (watch.getComponent(), nullptr) << "the field is disposed of";
        // Only the knob remains in the parent once the field is gone.
        EXPECT_EQ (parent.getNumChildComponents(), 1);
    }
}

TEST_F (KnobEditing, ClosedFieldIsDetachedAtOnceAndDeletedLater)
{
    auto& field = openByDoubleClick();
    juce::Component::SafePointer<juce::TextEditor> watch (&field);
    knob.closeValueEditor (true);
    // The field is still alive right after closing, so a close from inside its own key or focus
    // callback never deletes the object it is running in.
    ASSERT_NE (watch.getComponent(), nullptr) << "not deleted inside what may be its own callback";
    EXPECT_EQ (watch->getParentComponent(), nullptr);
    pumpMessages();
    EXPECT_EQ (watch.getComponent(), nullptr);
}

TEST_F (KnobEditing, CommitNotifiesListenersAsynchronously)
{
    auto& field = openByDoubleClick();
    field.insertTextAtCaret ("73");
    // The key is sent without pumping, so nothing has committed yet and the counter stays at zero.
    field.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_EQ (counter.changes, 0);
    pumpMessages(); // delivers the Enter key, which commits and posts the change
    // The first pump handles the Enter key and the commit; the change notification posted there
    // arrives only on this second pump.
    pumpMessages();
    EXPECT_EQ (counter.changes, 1);
    EXPECT_DOUBLE_EQ (knob.getValue(), 73.0);
}

TEST_F (KnobEditing, FocusLossCommits)
{
    auto& field = openByDoubleClick();
    field.insertTextAtCaret ("64");
    // No window or focus here, so the focus-loss callback is invoked directly.
    ASSERT_TRUE (field.onFocusLost != nullptr);
    field.onFocusLost();
    EXPECT_FALSE (knob.isValueEditorOpen());
    EXPECT_DOUBLE_EQ (knob.getValue(), 64.0);
    // After closing, the field's callbacks are cleared, so a late key or focus event cannot reach
    // the knob.
    EXPECT_EQ (field.onReturnKey, nullptr) << "callbacks cut loose from the knob";
    EXPECT_EQ (field.onEscapeKey, nullptr);
    EXPECT_EQ (field.onFocusLost, nullptr);
}

TEST_F (KnobEditing, SecondDoubleClickKeepsTheOpenField)
{
    auto& field = openByDoubleClick();
    field.insertTextAtCaret ("9");
    EXPECT_EQ (&openByDoubleClick(), &field);
    EXPECT_EQ (field.getText(), "9");
    // The knob plus the one field still open: the second double-click added no field.
    EXPECT_EQ (parent.getNumChildComponents(), 2);
}

TEST_F (KnobEditing, DisabledOrParentlessKnobOpensNothing)
{
    knob.setEnabled (false);
    // A disabled knob opens nothing; the parentless knob below also opens nothing, since the field
    // is added to the parent.
    knob.openValueEditor();
    EXPECT_FALSE (knob.isValueEditorOpen());
    EXPECT_EQ (parent.getNumChildComponents(), 1);

    ArdenfellHardwareKnob loose (2, 0);
    loose.openValueEditor();
    EXPECT_FALSE (loose.isValueEditorOpen());
}

TEST_F (KnobEditing, ClosingTwiceIsHarmless)
{
    auto& field = openByDoubleClick();
    field.insertTextAtCaret ("20");
    // The first close commits 20; the later closes, including the discarding one, find no field
    // and change nothing.
    knob.closeValueEditor (true);
    knob.closeValueEditor (true);
    knob.closeValueEditor (false);
    EXPECT_DOUBLE_EQ (knob.getValue(), 20.0);
}

TEST_F (KnobEditing, DestroyingAKnobTakesItsOpenFieldAlong)
{
    auto extra = std::make_unique<ArdenfellHardwareKnob> (2, 0);
    extra->setBounds (10, 10, 80, 80);
    parent.addAndMakeVisible (*extra);
    extra->openValueEditor();
    ASSERT_TRUE (extra->isValueEditorOpen());
    juce::Component::SafePointer<juce::TextEditor> field (extra->getValueEditor());
    // The callback is copied out before the knob is destroyed, so it can be called after the knob
    // is gone.
    auto callback = field->onReturnKey;

    extra.reset();
    // Unlike closeValueEditor, destroying the knob deletes its open field at once.
    EXPECT_EQ (field.getComponent(), nullptr);
    EXPECT_EQ (parent.getNumChildComponents(), 1);
    callback(); // a callback that outlives the knob finds it gone and does nothing
    pumpMessages();
}
}
