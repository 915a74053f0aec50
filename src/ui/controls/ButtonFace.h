#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    struct ButtonFaceColours
    {
        juce::Colour top, bottom, outline;
    };

    // Colours of a key that is neither lit nor active (or is disabled).
    ButtonFaceColours plainButtonFace();

    // Fills and outlines the rounded key face of a button; pressed darkens and
    // hovering brightens it while the button is enabled. Returns the face
    // rectangle (the bounds moved in by half a pixel).
    juce::Rectangle<float> drawButtonFace (juce::Graphics&, const juce::Button&, ButtonFaceColours,
                                           bool highlighted, bool down);
}
