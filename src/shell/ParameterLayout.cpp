/*
 * Builds the host's four parameters: two percentages, a bypass switch and a two-way mode choice,
 * each with its default and an identifier version hint of 0.
 */
#include "shell/ParameterLayout.h"

namespace brevonix
{
    juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
    {
        // Shared by both percentage parameters: 0 to 100 in steps of 0.1.
        const juce::NormalisableRange<float> percent { 0.0f, 100.0f, 0.1f };

        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { paramIds::strength, 0 }, "Strength", percent, 75.0f));
        layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { paramIds::voiceProtect, 0 }, "Voice Protect", percent, 85.0f));
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { paramIds::bypass, 0 }, "Bypass", false));
        // Index 0 is Narration and 1 is Vocal; the processor casts the stored value straight to
        // this mode number.
        layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { paramIds::mode, 0 }, "Mode",
                                                                  juce::StringArray { "Narration", "Vocal" }, 0));
        return layout;
    }
}
