#pragma once

#include <juce_core/juce_core.h>

namespace brevonix
{
    // The knobs' built-in value texts, by format index; minimum and maximum are
    // the slider's range.
    juce::String formatKnobValue (int valueFormat, double value, double minimum, double maximum);

    // Text the inline value editor opens with: a whole number when the value is
    // within 0.05 of one, else one decimal.
    juce::String knobEditorInitialText (double value);
}
