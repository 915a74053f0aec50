/*
 * Draws a rotary knob as a track arc, an accent arc for the current value, a shaded cap with a
 * pointer line, and the value text in the middle. A fixed style sets the colours and proportions.
 * The drawing function takes any ArdenfellKnob, and ArdenfellHardwareKnob paints itself through it
 * with its own style. A disabled knob shows only the dimmed track and a flat cap.
 */
#include "ui/controls/ArdenfellHardwareKnob.h"

#include "ui/theme/ArdenfellTheme.h"

#include <cmath>

namespace brevonix
{
    namespace
    {
        // Thickness and inset are in pixels; the two ratios are fractions of the track radius.
        HardwareStyle makeHardwareStyle()
        {
            HardwareStyle s;
            s.trackColour         = juce::Colour (0xff26303b);
            s.trackDisabledColour = juce::Colour (0xff1f262f);
            s.capTopColour        = juce::Colour (0xff2a323c);
            s.capBottomColour     = juce::Colour (0xff141a21);
            s.capRimColour        = juce::Colour (0xff3a4450);
            s.capDisabledFill     = juce::Colour (0xff12171d);
            s.capDisabledRim      = juce::Colour (0xff262e38);
            s.pointerColour       = juce::Colour (0xffe8e8e8);
            s.textColour          = juce::Colour (0xffe8e8e8);
            s.trackThickness = 6.0f;
            s.trackInset = 8.0f;
            s.capRatio = 0.78f;
            s.textRatio = 0.42f;
            return s;
        }

        // Clamps the value to the knob's range and maps it through the knob's own proportion
        // mapping, so a skewed range puts the arc where the slider's value sits.
        float angleOf (ArdenfellKnob& knob, double value, float start, float end)
        {
            const auto limited = juce::jlimit (knob.getMinimum(), knob.getMaximum(), value);
            const auto p = (float) knob.valueToProportionOfLength (limited);
            return start + p * (end - start);
        }
    }

    void drawHardwareKnob (juce::Graphics& g, ArdenfellKnob& knob, juce::Rectangle<float> bounds,
                           const HardwareStyle& style)
    {
        // The track keeps trackInset inside the shorter side: a 60 by 80 box with inset 8 gives R
        // = 30 - 8 = 22; below 8 pixels nothing is drawn.
        const float R = juce::jmin (bounds.getWidth(), bounds.getHeight()) / 2.0f - style.trackInset;
        if (R < 8.0f)
            return;

        const auto centre = bounds.getCentre();
        const float cx = centre.x, cy = centre.y;
        const auto rotary = knob.getRotaryParameters();
        const float start = rotary.startAngleRadians, end = rotary.endAngleRadians;
        const juce::PathStrokeType stroke (style.trackThickness, juce::PathStrokeType::curved,
                                           juce::PathStrokeType::rounded);
        const bool enabled = knob.isEnabled();

        juce::Path track;
        track.addCentredArc (cx, cy, R, R, 0.0f, start, end, true);
        g.setColour (enabled ? style.trackColour : style.trackDisabledColour);
        g.strokePath (track, stroke);

        const float capR = R * style.capRatio;
        const auto cap = juce::Rectangle<float> (cx - capR, cy - capR, 2.0f * capR, 2.0f * capR);

        if (! enabled)
        {
            g.setColour (style.capDisabledFill);
            g.fillEllipse (cap);
            g.setColour (style.capDisabledRim);
            g.drawEllipse (cap, 1.0f);
            return;
        }

        const float angle = angleOf (knob, knob.getValue(), start, end);
        // A range reaching below zero fills from zero's angle, so negative values sweep the other
        // way; otherwise the fill starts at the sweep's start.
        const float origin = knob.getMinimum() < 0.0 ? angleOf (knob, 0.0, start, end) : start;
        // No accent arc is drawn when the value sits on the origin.
        if (std::abs (angle - origin) > 0.0001f)
        {
            juce::Path arc;
            // The arc's bounds are ordered so a value left of the origin still draws as a forward
            // arc.
            arc.addCentredArc (cx, cy, R, R, 0.0f, juce::jmin (angle, origin), juce::jmax (angle, origin), true);
            g.setColour (knob.getAccentColour());
            g.strokePath (arc, stroke);
        }

        // A radial gradient centred up and left of the middle, darkening toward the lower right.
        g.setGradientFill (juce::ColourGradient (style.capTopColour, cx - 0.2f * capR, cy - 0.3f * capR,
                                                 style.capBottomColour, cx + 0.8f * capR, cy + 0.8f * capR, true));
        g.fillEllipse (cap);
        g.setColour (style.capRimColour);
        g.drawEllipse (cap, 1.0f);

        // Arc angles run clockwise from straight up, so x follows the sine and y subtracts the
        // cosine; the pointer spans 55 to 72 percent of R.
        const float s = std::sin (angle), c = std::cos (angle);
        g.setColour (style.pointerColour);
        g.drawLine (cx + s * 0.55f * R, cy - c * 0.55f * R, cx + s * 0.72f * R, cy - c * 0.72f * R, 2.4f);

        // Text height follows the radius but never drops below 12 pixels; the text box is centred
        // on the knob and 1.3 cap radii wide.
        const float th = juce::jmax (R * style.textRatio, 12.0f);
        g.setFont (ArdenfellTheme::monoFont (th));
        g.setColour (style.textColour);
        const float boxW = 1.3f * capR, boxH = 1.3f * th;
        g.drawText (knob.getValueText(), juce::Rectangle<float> (cx - boxW / 2.0f, cy - boxH / 2.0f, boxW, boxH),
                    juce::Justification::centred, false);
    }

    // The style is built once per knob, and nothing here changes it afterwards.
    ArdenfellHardwareKnob::ArdenfellHardwareKnob (int accentKind, int valueFormat)
        : ArdenfellKnob (accentKind, valueFormat), style (makeHardwareStyle())
    {
    }

    void ArdenfellHardwareKnob::paint (juce::Graphics& g)
    {
        drawHardwareKnob (g, *this, getLocalBounds().toFloat(), style);
    }
}
