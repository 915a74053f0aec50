#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    // Painting of the window's unchanging parts, in window pixels. The editor
    // renders them once into its background image; the spectrum view reuses the
    // recessed box.

    void drawBackdrop (juce::Graphics&, float width, float height);
    void drawHeader (juce::Graphics&, float x, float y, const juce::String& title,
                     const juce::String& version, juce::Rectangle<float> versionArea);
    void drawPanel (juce::Graphics&, juce::Rectangle<float> area);
    void drawInset (juce::Graphics&, juce::Rectangle<float> area, float corner);
    void drawSectionTitle (juce::Graphics&, float x, float baseline, const juce::String& title,
                           const juce::String& caption);
    void drawKnobLabel (juce::Graphics&, const juce::String& text, juce::Rectangle<float> area);
    void drawKnobCaption (juce::Graphics&, const juce::String& text, juce::Rectangle<float> area);
    void drawSubtitlePlate (juce::Graphics&, juce::Rectangle<float> area, const juce::String& text);

    /** The whole static layer of a window of the given size; `logo` may be null. */
    void paintStaticLayer (juce::Graphics&, float width, float height, const juce::Drawable* logo);
}
