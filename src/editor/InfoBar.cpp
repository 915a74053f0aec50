/*
 * Implements the help strip. setKey stores a key and resolves its text through the two callbacks
 * given at construction, and paint draws a lime dot followed by that text. The resolved text is
 * cached in text and is recomputed only when the key changes, or at paint time while it is still
 * empty.
 */
#include "editor/InfoBar.h"

namespace brevonix
{
    InfoBar::InfoBar (TextForKey textSource, DefaultText defaultSource)
        : textForKey (std::move (textSource)),
          defaultText (std::move (defaultSource))
    {
        setOpaque (false);
        setInterceptsMouseClicks (false, false);
    }

    InfoBar::~InfoBar() = default;

    void InfoBar::setKey (const juce::String& key)
    {
        // Returning early on the same key avoids a repaint on every mouse move within one zone.
        if (key == currentKey)
            return;

        currentKey = key;
        refreshText();
        repaint();
    }

    void InfoBar::refreshText()
    {
        // Either callback may be empty. An empty std::function is tested before the call, so it
        // yields an empty string instead of throwing bad_function_call.
        const auto fallback = [this] { return defaultText ? defaultText() : juce::String(); };

        if (currentKey.isEmpty())
        {
            text = fallback();
            return;
        }

        const auto forKey = textForKey ? textForKey (currentKey) : juce::String();
        // A key whose lookup returns nothing falls back to the default hint; for example, setKey
        // ("unknown") shows the default text.
        text = forKey.isNotEmpty() ? forKey : fallback();
    }

    void InfoBar::paint (juce::Graphics& g)
    {
        // The constructor never resolves text, so the first paint before any setKey fills in the
        // default hint here.
        if (text.isEmpty())
            refreshText();

        const auto b = getLocalBounds().toFloat();

        g.setColour (juce::Colour (0xffc5f536));
        g.fillEllipse (11.0f, b.getHeight() * 0.5f - 3.0f, 6.0f, 6.0f);

        // Text starts 32 px from the left to clear the 6 px dot at x 11 to 17, and it ends at
        // width − 14. For example, a width of 772 gives a text area from 32 to 758.
        const float left = b.getX() + 14.0f + 18.0f;
        const float right = b.getX() + 14.0f + juce::jmax (b.getWidth() - 28.0f, 0.0f);
        const juce::Rectangle<int> area (juce::roundToInt (left),
                                         juce::roundToInt (b.getY() + 4.0f),
                                         juce::roundToInt (juce::jmax (right - left, 0.0f)),
                                         juce::roundToInt (juce::jmax (b.getHeight() - 8.0f, 0.0f)));

        g.setColour (juce::Colour (0xff8a8888));
        g.setFont (font);
        g.drawFittedText (text, area, juce::Justification::centredLeft, 4, 0.0f);
    }
}
