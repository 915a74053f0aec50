#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    /** The header icon from an SVG logo: its text elements are removed (the names are
        drawn with the theme fonts) and the view is cropped to the 60 x 40 frame.
        Null when the document cannot be parsed. */
    std::unique_ptr<juce::Drawable> createLogoDrawableFromSvg (const char* utf8Data, size_t numBytes);

    /** The same for the embedded logo asset. */
    std::unique_ptr<juce::Drawable> createLogoDrawable();
}
