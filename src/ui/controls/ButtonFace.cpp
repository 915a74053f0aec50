/*
 * Draws the shared key face used by the LED and select buttons: a rounded rectangle with a
 * top-to-bottom gradient and a 1 px outline, shaded for press and hover.
 */
#include "ui/controls/ButtonFace.h"

namespace brevonix
{
    ButtonFaceColours plainButtonFace()
    {
        return { juce::Colour (0xff2a313a), juce::Colour (0xff181d23), juce::Colour (0xff05070a) };
    }

    juce::Rectangle<float> drawButtonFace (juce::Graphics& g, const juce::Button& button, ButtonFaceColours colours,
                                           bool highlighted, bool down)
    {
        const auto b = button.getLocalBounds();
        // Moving in half a pixel and shrinking by one puts the 1 px outline on pixel centres. jmax
        // keeps a zero-size button from producing a negative rectangle.
        const juce::Rectangle<float> r ((float) b.getX() + 0.5f, (float) b.getY() + 0.5f,
                                        (float) juce::jmax (b.getWidth() - 1, 0),
                                        (float) juce::jmax (b.getHeight() - 1, 0));

        auto top = colours.top, bottom = colours.bottom;
        if (button.isEnabled())
        {
            // Pressed wins over hover; a disabled button keeps its colours either way.
            if (down)
            {
                top = top.darker (0.15f);
                bottom = bottom.darker (0.15f);
            }
            else if (highlighted)
            {
                top = top.brighter (0.08f);
                bottom = bottom.brighter (0.08f);
            }
        }

        g.setGradientFill (juce::ColourGradient (top, 0.0f, r.getY(), bottom, 0.0f, r.getBottom(), false));
        g.fillRoundedRectangle (r, 4.0f);
        g.setColour (colours.outline);
        g.drawRoundedRectangle (r, 4.0f, 1.0f);
        return r;
    }
}
