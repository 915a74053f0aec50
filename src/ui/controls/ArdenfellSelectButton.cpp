/*
 * Paints a key whose selected look comes only from its own flag, set through setSelected, not from
 * clicks or toggle state. The face and the title and subtitle colours follow one of three states:
 * active (enabled and selected), enabled, or disabled. A selected but disabled key looks like any
 * other disabled one.
 */
#include "ui/controls/ArdenfellSelectButton.h"

#include "ui/controls/ButtonFace.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
    namespace theme = ArdenfellTheme;

    ArdenfellSelectButton::ArdenfellSelectButton (const juce::String& componentName, juce::String titleText,
                                                  juce::String subtitleText)
        : juce::Button (componentName), title (std::move (titleText)), subtitle (std::move (subtitleText))
    {
    }

    void ArdenfellSelectButton::setSelected (bool shouldBeSelected)
    {
        // Repaints only on an actual change, so repeated calls with the same value cost nothing.
        if (selected == shouldBeSelected)
            return;
        selected = shouldBeSelected;
        repaint();
    }

    void ArdenfellSelectButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                             bool shouldDrawButtonAsDown)
    {
        const bool enabled = isEnabled();
        const bool active = enabled && selected;
        auto face = plainButtonFace();
        if (active)
            face = { juce::Colour (0xff1f3d44), juce::Colour (0xff14262b), theme::accentCyan.withAlpha (0.9f) };

        const auto r = drawButtonFace (g, *this, face, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

        juce::Colour titleColour, subtitleColour;
        if (active)
        {
            titleColour = juce::Colour (0xfff0f0f0);
            subtitleColour = juce::Colour (0xffd8f6fa);
        }
        else if (enabled)
        {
            titleColour = juce::Colour (0xffacb4bf);
            subtitleColour = theme::textLight;
        }
        else
        {
            titleColour = subtitleColour = theme::slate;
        }

        g.setColour (titleColour);
        g.setFont (theme::monoBoldFont (12.0f));
        // The title and subtitle sit in fixed bands, 14–30 px and 31–49 px below the face's top,
        // so the key needs about 50 px of height to show both.
        g.drawText (title, juce::Rectangle<float> (r.getX(), r.getY() + 14.0f, r.getWidth(), 16.0f),
                    juce::Justification::centred, false);

        g.setColour (subtitleColour);
        g.setFont (theme::sansFont (12.0f));
        g.drawText (subtitle, juce::Rectangle<float> (r.getX(), r.getY() + 31.0f, r.getWidth(), 18.0f),
                    juce::Justification::centred, false);
    }
}
