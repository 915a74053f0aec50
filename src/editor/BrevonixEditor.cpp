#include "editor/BrevonixEditor.h"
#include "shell/BrevonixProcessor.h"

namespace brevonix
{
    BrevonixEditor::BrevonixEditor (BrevonixProcessor& p) : juce::AudioProcessorEditor (p)
    {
        setSize (800, 488);
    }

    void BrevonixEditor::paint (juce::Graphics& g)
    {
        g.fillAll (juce::Colour (0xff101418));
    }
}
