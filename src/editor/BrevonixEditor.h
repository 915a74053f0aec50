#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace brevonix
{
    class BrevonixProcessor;

    class BrevonixEditor : public juce::AudioProcessorEditor
    {
    public:
        explicit BrevonixEditor (BrevonixProcessor&);
        void paint (juce::Graphics&) override;
    };
}
