#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix::test
{
    // Paints a component (and its children) over an opaque background.
    juce::Image renderComponent (juce::Component&, juce::Colour background, float scale = 1.0f);

    // Writes <screenshot dir>/<name>.png, creating the folder.
    void saveScreenshot (const juce::Image&, const juce::String& name);

    // Lays images out side by side on one canvas, for a single screenshot.
    juce::Image sideBySide (const juce::Array<juce::Image>&, int gap, juce::Colour background);

    // Channel-wise comparison; alpha included.
    bool coloursClose (juce::Colour actual, juce::Colour expected, int tolerance);
    ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance);

    // Colour of pixel (x, y) of an image.
    juce::Colour pixel (const juce::Image&, int x, int y);
}
