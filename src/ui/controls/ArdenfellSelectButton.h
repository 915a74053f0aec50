#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    // Tall key with a title over a subtitle; lights up in cyan while selected.
    // Clicking does not select it: the owner calls setSelected.
    class ArdenfellSelectButton : public juce::Button
    {
    public:
        ArdenfellSelectButton (const juce::String& componentName, juce::String title, juce::String subtitle);

        void setSelected (bool shouldBeSelected);
        bool isSelected() const noexcept { return selected; }

        void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        const juce::String title;
        const juce::String subtitle;

    private:
        bool selected = false;
    };
}
