/*
 * Declares the LookAndFeel_V4 subclass whose constructor sets widget colours and whose overrides
 * paint popup menu backgrounds and items and choose their sizes.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    // Gives the stock JUCE parts inside the window (popup menus, text editors,
    // combo boxes) the theme's colours and fonts.
    class ArdenfellLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        ArdenfellLookAndFeel();
        ~ArdenfellLookAndFeel() override = default;

        void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;

        void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area,
                                bool isSeparator, bool isActive, bool isHighlighted,
                                bool isTicked, bool hasSubMenu,
                                const juce::String& text, const juce::String& shortcutKeyText,
                                const juce::Drawable* icon, const juce::Colour* textColour) override;

        // Popup menus use this font, the same one drawPopupMenuItem draws with and
        // getIdealPopupMenuItemSize measures with.
        juce::Font getPopupMenuFont() override;

        void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                        int standardMenuItemHeight,
                                        int& idealWidth, int& idealHeight) override;
    };
}
