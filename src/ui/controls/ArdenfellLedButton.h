#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    // Dark key with a round LED that lights while the button is toggled on.
    class ArdenfellLedButton : public juce::Button
    {
    public:
        ArdenfellLedButton (const juce::String& componentName, juce::String label, juce::String secondLabel);

        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        const juce::String label;
        const juce::String secondLabel;
    };
}
