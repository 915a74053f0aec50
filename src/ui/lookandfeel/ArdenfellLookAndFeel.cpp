/*
 * Restyles stock JUCE widgets. The constructor sets colour IDs for sliders, toggle and text
 * buttons, combo boxes and popup menus, and the overrides draw popup menus directly. Item drawing,
 * the menu font and the ideal item size all use the same 12 px mono theme font, so measured widths
 * match the drawn text.
 */
#include "ui/lookandfeel/ArdenfellLookAndFeel.h"

#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
    namespace theme = ArdenfellTheme;

    ArdenfellLookAndFeel::ArdenfellLookAndFeel()
    {
        using namespace juce;
        setColour (Slider::thumbColourId, theme::accentBlue);
        setColour (Slider::trackColourId, Colour (0xff18181c));
        setColour (Slider::backgroundColourId, Colour (0xff18181c));
        setColour (ToggleButton::tickColourId, theme::accentBlue);
        setColour (ToggleButton::tickDisabledColourId, theme::steel);
        // Fully transparent, so text buttons paint no fill colour of their own.
        setColour (TextButton::buttonColourId, Colour (0x00000000));
        setColour (TextButton::textColourOffId, theme::steel);
        setColour (TextButton::textColourOnId, theme::accentBlue);
        setColour (ComboBox::backgroundColourId, theme::comboFill);
        setColour (ComboBox::outlineColourId, theme::hairline);
        setColour (ComboBox::textColourId, theme::textBright);
        setColour (ComboBox::arrowColourId, theme::accentBlue);
        setColour (ComboBox::focusedOutlineColourId, theme::accentBlue);
        setColour (PopupMenu::backgroundColourId, theme::popupFill);
        setColour (PopupMenu::textColourId, theme::textBright);
        setColour (PopupMenu::headerTextColourId, theme::steel);
        setColour (PopupMenu::highlightedBackgroundColourId, theme::accentBlue.withAlpha (0.16f));
        setColour (PopupMenu::highlightedTextColourId, theme::accentBlue);
    }

    void ArdenfellLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
    {
        g.fillAll (theme::popupFill);
        g.setColour (theme::accentBlue.withAlpha (0.3f));
        // Adds a 1 px frame in 30% accent blue along the menu's edge.
        g.drawRect (0, 0, width, height, 1);
    }

    void ArdenfellLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                  bool isSeparator, bool isActive, bool isHighlighted,
                                                  bool isTicked, bool hasSubMenu,
                                                  const juce::String& text, const juce::String&,
                                                  const juce::Drawable*, const juce::Colour*)
    {
        using juce::jmax;
        const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

        if (isSeparator)
        {
            g.setColour (theme::hairline);
            // A separator is a 1 px line across the middle of its row, inset 8 px on each side;
            // jmax keeps tiny rows from giving negative sizes.
            g.fillRect (juce::Rectangle<float> ((float) (x + 8), (float) y + (float) jmax (h, 0) * 0.5f,
                                                (float) jmax (w - 16, 0), 1.0f));
            return;
        }

        // Items draw inside a box inset 3 px left and right and 1 px top and bottom, clamped at
        // zero.
        const int rx = x + 3, ry = y + 1, rw = jmax (w - 6, 0), rh = jmax (h - 2, 0);

        juce::Colour colour;
        // Inactive items never get the highlight, even when hovered; they are dimmed instead.
        if (isHighlighted && isActive)
        {
            g.setColour (theme::accentBlue.withAlpha (0.16f));
            g.fillRoundedRectangle (juce::Rectangle<int> (rx, ry, rw, rh).toFloat(), 3.0f);
            colour = theme::accentBlue;
        }
        else if (! isActive)
        {
            colour = theme::steel.withAlpha (0.6f);
        }
        else
        {
            colour = theme::textBright;
        }

        g.setColour (colour);

        int left = rx + 12;
        int width = jmax (rw - 24, 0);
        // A tick is a 5 px dot 7 to 12 px in. The text then starts 3 px later and loses 3 px of
        // width.
        if (isTicked)
        {
            g.fillEllipse ((float) (rx + 7), (float) (ry + rh / 2) - 2.5f, 5.0f, 5.0f);
            left = rx + 15;
            width = jmax (width - 3, 0);
        }

        g.setFont (theme::monoFont (12.0f));
        // The final true lets long text end in an ellipsis rather than run under the submenu
        // arrow.
        g.drawText (text, left, ry, width, rh, juce::Justification::centredLeft, true);

        if (hasSubMenu)
        {
            // The right-pointing chevron sits about 11 px in from the item's right edge,
            // vertically centred, in the text colour.
            const float ax = (float) (rx + rw - 11);
            const float ay = (float) (ry + rh / 2);
            juce::Path arrow;
            arrow.startNewSubPath (ax - 3.0f, ay - 3.0f);
            arrow.lineTo (ax + 1.8f, ay);
            arrow.lineTo (ax - 3.0f, ay + 3.0f);
            g.strokePath (arrow, juce::PathStrokeType (1.3f, juce::PathStrokeType::curved,
                                                       juce::PathStrokeType::rounded));
        }
    }

    juce::Font ArdenfellLookAndFeel::getPopupMenuFont()
    {
        return theme::monoFont (12.0f);
    }

    void ArdenfellLookAndFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                                          int standardMenuItemHeight,
                                                          int& idealWidth, int& idealHeight)
    {
        if (isSeparator)
        {
            // Separators ask for a fixed 50 × 9.
            idealWidth = 50;
            idealHeight = 9;
            return;
        }

        const auto font = theme::monoFont (12.0f);
        // Measured with the same font that drawPopupMenuItem uses; the extra 38 px covers padding
        // and tick space, so 100 px of text gives 138. The height never drops below 24.
        idealWidth = juce::roundToInt (juce::GlyphArrangement::getStringWidth (font, text)) + 38;
        idealHeight = standardMenuItemHeight > 24 ? standardMenuItemHeight : 24;
    }
}
