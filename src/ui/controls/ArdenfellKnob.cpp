/*
 * Implements a rotary slider that paints its own arc and value text, and lets a value be typed
 * into a temporary text field. The constructor fixes the drag mode and arc angles. paint derives
 * the arc end from the clamped value and takes its text from getValueText, which prefers the
 * valueToText callback over formatKnobValue. A double-click calls openValueEditor, which places a
 * TextEditor in the parent over the knob and registers clickListener with the desktop. Return,
 * focus loss or an outside press close it and commit; Escape closes it without committing.
 * editorOpen, valueEditor and clickListener's two pointers are set together on open and cleared
 * together by closeValueEditor or the destructor.
 */
#include "ui/controls/ArdenfellKnob.h"

#include "ui/controls/KnobValueFormat.h"
#include "ui/theme/ArdenfellTheme.h"

#include <memory>

namespace brevonix
{
    // Only the theme's monoFont clamps small heights; the plain default font used here when the
    // mono slot is empty keeps the requested height as given.
    juce::Font knobTextFont (float height)
    {
        if (ArdenfellTheme::monoRegularTypeface() != nullptr)
            return ArdenfellTheme::monoFont (height);
        return juce::Font (juce::FontOptions (height));
    }

    ArdenfellKnob::ArdenfellKnob (int accentKindToUse, int valueFormatToUse)
        : accentKind (accentKindToUse), valueFormat (valueFormatToUse)
    {
        setSliderStyle (juce::Slider::RotaryVerticalDrag);
        setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        // Angles run clockwise from twelve o'clock, so the middle of the range lands at 2π,
        // straight up. The final true makes dragging stop at the ends instead of wrapping.
        setRotaryParameters (juce::MathConstants<float>::pi * 1.25f,
                             juce::MathConstants<float>::pi * 2.75f, true);
    }

    ArdenfellKnob::~ArdenfellKnob()
    {
        // Only an open editor leaves anything to undo. The global listener goes first so no press
        // can reach a knob that is being destroyed.
        if (! editorOpen)
            return;

        juce::Desktop::getInstance().removeGlobalMouseListener (&clickListener);
        editorOpen = false;
        clickListener.owner = nullptr;
        clickListener.editor = nullptr;

        // The knob created the field, so it takes it along rather than leaving
        // an orphan in the parent.
        if (std::unique_ptr<juce::TextEditor> field { std::exchange (valueEditor, nullptr) })
        {
            // Callbacks are cleared before the field leaves its parent, so a focus change during
            // removal cannot call closeValueEditor on a knob mid-destruction.
            field->onReturnKey = nullptr;
            field->onEscapeKey = nullptr;
            field->onFocusLost = nullptr;
            if (auto* parent = field->getParentComponent())
                parent->removeChildComponent (field.get());
        }
    }

    juce::Colour ArdenfellKnob::accentForKind (int kind)
    {
        // Kinds 1 to 6 have their own colours; every other value, including 0 and negatives, gets
        // the default.
        switch (kind)
        {
            case 1: return juce::Colour (0xfff5a623);
            case 2: return ArdenfellTheme::accentCyan;
            case 3: return juce::Colour (0xff94a3b8);
            case 4: return juce::Colour (0xffa78bfa);
            case 5: return juce::Colour (0xff2dd4bf);
            case 6: return ArdenfellTheme::steel;
            default: return juce::Colour (0xffc5f536);
        }
    }

    juce::Colour ArdenfellKnob::getAccentColour() const
    {
        return accentForKind (accentKind);
    }

    juce::String ArdenfellKnob::getValueText() const
    {
        const auto v = getValue();
        // A set valueToText replaces the built-in text entirely, whatever valueFormat holds.
        if (valueToText)
            return valueToText (v);
        return formatKnobValue (valueFormat, v, getMinimum(), getMaximum());
    }

    void ArdenfellKnob::mouseDoubleClick (const juce::MouseEvent&)
    {
        openValueEditor();
    }

    void ArdenfellKnob::paint (juce::Graphics& g)
    {
        // A plain knob: accent arc over a dim track, value text in the middle.
        const auto bounds = getLocalBounds().toFloat().reduced (4.0f);
        const auto radius = juce::jmin (bounds.getWidth(), bounds.getHeight()) * 0.5f;
        // Bounds lose 4 px per side and the radius is half the shorter side. A knob under 16 px on
        // a side therefore has a radius below 4 and is left blank, text included.
        if (radius < 4.0f)
            return;

        const auto rotary = getRotaryParameters();
        // The value is clamped first, so an out-of-range value cannot push the arc past either end
        // of the track.
        const auto angle = rotary.startAngleRadians
                         + (float) valueToProportionOfLength (juce::jlimit (getMinimum(), getMaximum(), getValue()))
                               * (rotary.endAngleRadians - rotary.startAngleRadians);
        const auto c = bounds.getCentre();
        const juce::PathStrokeType stroke (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

        juce::Path track;
        track.addCentredArc (c.x, c.y, radius, radius, 0.0f, rotary.startAngleRadians, rotary.endAngleRadians, true);
        g.setColour (juce::Colour (0xff26303b));
        g.strokePath (track, stroke);

        // A disabled knob shows only the dim track and its text, with no accent arc.
        if (isEnabled())
        {
            juce::Path arc;
            arc.addCentredArc (c.x, c.y, radius, radius, 0.0f, rotary.startAngleRadians, angle, true);
            g.setColour (getAccentColour());
            g.strokePath (arc, stroke);
        }

        g.setColour (juce::Colour (0xffe8e8e8));
        g.setFont (knobTextFont (12.0f));
        // The text is centred in the full, uninset bounds rather than the arc's box.
        g.drawText (getValueText(), getLocalBounds(), juce::Justification::centred, false);
    }

    void ArdenfellKnob::openValueEditor()
    {
        auto* parent = getParentComponent();
        // Does nothing if a field is already up, the knob is disabled, or there is no parent to
        // host the field.
        if (editorOpen || ! isEnabled() || parent == nullptr)
            return;

        editorOpen = true;
        // The field is a child of the parent, not of the knob, so it can be wider than the knob.
        // The knob keeps only this raw pointer and disposes of the field on close or in the
        // destructor.
        valueEditor = new juce::TextEditor (juce::String());
        auto& field = *valueEditor;

        // The font first: text takes the font set when it is inserted, and the framework's
        // default one differs by platform (Verdana on Windows; none at all under Wine).
        field.setFont (knobTextFont (12.0f));
        field.setText (knobEditorInitialText (getValue()), false);
        // All text starts selected, so the first keystroke replaces it.
        field.selectAll();
        field.setJustification (juce::Justification::centred);

        field.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff1e1e28));
        field.setColour (juce::TextEditor::textColourId, juce::Colours::white.withAlpha (0.9f));
        field.setColour (juce::TextEditor::outlineColourId, juce::Colour (0xff3a3a50));
        field.setColour (juce::TextEditor::focusedOutlineColourId, getAccentColour());
        field.setColour (juce::TextEditor::highlightColourId, juce::Colour (0xff3a3a50));

        const auto b = getBounds();
        const int ew = juce::jmax (b.getWidth(), 54);
        // getBounds is in parent coordinates, matching the field's parent. For example, a 40×40
        // knob at (100, 50) gives width max(40, 54) = 54, x = 100 + 20 − 27 = 93, y = 50 + 20 − 10
        // = 60, height 20.
        field.setBounds (b.getX() + b.getWidth() / 2 - ew / 2, b.getY() + b.getHeight() / 2 - 10, ew, 20);

        parent->addAndMakeVisible (field);
        field.grabKeyboardFocus();

        clickListener.owner = this;
        clickListener.editor = valueEditor;
        // The listener sees presses anywhere on the desktop, so a press anywhere outside the field
        // closes it and commits.
        juce::Desktop::getInstance().addGlobalMouseListener (&clickListener);

        // The callbacks may fire after the knob is gone; the SafePointer turns them into no-ops
        // then.
        juce::Component::SafePointer<ArdenfellKnob> safeThis (this);
        field.onReturnKey = [safeThis] { if (safeThis != nullptr) safeThis->closeValueEditor (true); };
        field.onEscapeKey = [safeThis] { if (safeThis != nullptr) safeThis->closeValueEditor (false); };
        field.onFocusLost = [safeThis] { if (safeThis != nullptr) safeThis->closeValueEditor (true); };
    }

    void ArdenfellKnob::closeValueEditor (bool commit)
    {
        if (! editorOpen)
            return;
        // Clearing the flag first makes any nested call, such as one from a callback fired during
        // the teardown below, return at once.
        editorOpen = false;

        juce::Desktop::getInstance().removeGlobalMouseListener (&clickListener);
        auto* field = valueEditor;
        clickListener.owner = nullptr;
        clickListener.editor = nullptr;
        valueEditor = nullptr;
        if (field == nullptr)
            return;

        // Callbacks go before the field leaves its parent, so losing focus during removal cannot
        // re-enter.
        field->onReturnKey = nullptr;
        field->onEscapeKey = nullptr;
        field->onFocusLost = nullptr;

        if (commit)
        {
            // The typed text is read as a number and clamped into range, so 150 typed on a 0..100
            // knob sets 100. Listeners hear of the change asynchronously.
            const auto typed = field->getText().getDoubleValue();
            setValue (juce::jlimit (getMinimum(), getMaximum(), typed), juce::sendNotificationAsync);
        }

        if (auto* parent = field->getParentComponent())
            parent->removeChildComponent (field);

        // This may run inside one of the field's own callbacks, so it goes later.
        // Owned by the queued message, it is also freed if that never runs.
        std::shared_ptr<juce::TextEditor> owned (field);
        juce::MessageManager::callAsync ([owned] {});
    }

    void ArdenfellKnob::GlobalClickListener::mouseDown (const juce::MouseEvent& e)
    {
        // Both pointers are null whenever no editor is open.
        if (owner == nullptr || editor == nullptr)
            return;
        // Presses on the field or on anything inside it leave it open.
        if (e.eventComponent == editor || editor->isParentOf (e.eventComponent))
            return;
        owner->closeValueEditor (true);
    }
}
