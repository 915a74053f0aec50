/*
 * Paints a toggle button as a dark key with an LED at its left and one or two labels beside it.
 * The LED lights, and the face takes the lit colours, only while the button is both enabled and
 * toggled on. drawButtonFace supplies the face and the rectangle that all later positions are
 * measured from.
 */
#include "ui/controls/ArdenfellLedButton.h"

#include "ui/controls/ButtonFace.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
    namespace theme = ArdenfellTheme;

    ArdenfellLedButton::ArdenfellLedButton (const juce::String& componentName, juce::String labelText,
                                            juce::String secondLabelText)
        : juce::Button (componentName), label (std::move (labelText)), secondLabel (std::move (secondLabelText))
    {
    }

    void ArdenfellLedButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                          bool shouldDrawButtonAsDown)
    {
        const bool lit = isEnabled() && getToggleState();
        auto face = plainButtonFace();
        if (lit)
            face = { juce::Colour (0xff34402a), juce::Colour (0xff1e2618), juce::Colour (0xff05070a) };

        const auto r = drawButtonFace (g, *this, face, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);
        const float x = r.getX(), y = r.getY(), w = r.getWidth(), h = r.getHeight();

        // The LED centre sits 12 px in from the face's left edge and halfway down. Its 18 px halo
        // spans 3 to 21 px, so labels starting at 24 px clear it.
        const float lx = x + 12.0f, ly = y + h / 2.0f;
        juce::Colour textColour;
        if (lit)
        {
            g.setColour (theme::accentLime.withAlpha (0.25f));
            g.fillEllipse (lx - 9.0f, ly - 9.0f, 18.0f, 18.0f);
            g.setColour (theme::accentLime);
            g.fillEllipse (lx - 5.0f, ly - 5.0f, 10.0f, 10.0f);
            textColour = juce::Colour (0xfff0f0f0);
        }
        else
        {
            g.setColour (juce::Colour (0xff1b2026));
            g.fillEllipse (lx - 5.0f, ly - 5.0f, 10.0f, 10.0f);
            // A disabled button is never lit, whatever its toggle state, and draws its label in
            // slate.
            textColour = isEnabled() ? juce::Colour (0xffacb4bf) : theme::slate;
        }

        const float tx = x + 24.0f;
        const auto labelFont = theme::monoBoldFont (12.0f);
        g.setColour (textColour);
        g.setFont (labelFont);

        if (secondLabel.isEmpty())
        {
            g.drawText (label, juce::Rectangle<float> (tx, y, x + w - tx, h), juce::Justification::centredLeft, false);
            return;
        }

        juce::GlyphArrangement measure;
        // The measured width includes a trailing space, since whitespace is counted. That space
        // becomes the gap before the second label, which is drawn in the sans font right after it.
        measure.addLineOfText (labelFont, label + " ", 0.0f, 0.0f);
        const float lw = measure.getBoundingBox (0, -1, true).getWidth();

        g.drawText (label, juce::Rectangle<float> (tx, y, lw + 2.0f, h), juce::Justification::centredLeft, false);
        g.setFont (theme::sansFont (12.0f));
        g.drawText (secondLabel, juce::Rectangle<float> (tx + lw, y, x + w - tx - lw, h),
                    juce::Justification::centredLeft, false);
    }
}
