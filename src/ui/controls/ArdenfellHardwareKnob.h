/*
 * Declares a hardware-style knob. HardwareStyle bundles the colours for the track, cap, pointer
 * and text, plus four float proportions that default to zero. drawHardwareKnob paints a given
 * ArdenfellKnob into given bounds from such a style. ArdenfellHardwareKnob is an ArdenfellKnob
 * with its own paint and a fixed, const style.
 */
#pragma once

#include "ui/controls/ArdenfellKnob.h"

namespace brevonix
{
    struct HardwareStyle
    {
        juce::Colour trackColour;
        juce::Colour trackDisabledColour;
        juce::Colour capTopColour;
        juce::Colour capBottomColour;
        juce::Colour capRimColour;
        juce::Colour capDisabledFill;
        juce::Colour capDisabledRim;
        juce::Colour pointerColour;
        juce::Colour textColour;
        float trackThickness = 0.0f;
        float trackInset = 0.0f;
        float capRatio = 0.0f;
        float textRatio = 0.0f;
    };

    // Track arc, accent value arc, shaded cap with pointer, value text on the cap.
    void drawHardwareKnob (juce::Graphics&, ArdenfellKnob&, juce::Rectangle<float> bounds,
                           const HardwareStyle&);

    class ArdenfellHardwareKnob : public ArdenfellKnob
    {
    public:
        ArdenfellHardwareKnob (int accentKind, int valueFormat);

        void paint (juce::Graphics&) override;

        const HardwareStyle style;
    };
}
