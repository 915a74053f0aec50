#pragma once

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    // The knob code's text font: the theme's mono font when its typeface is
    // loaded, else JUCE's default font.
    juce::Font knobTextFont (float height);

    // Rotary slider with a 270 degree sweep, an accent colour, a value text and
    // an inline value editor opened by a double-click.
    class ArdenfellKnob : public juce::Slider
    {
    public:
        ArdenfellKnob (int accentKind, int valueFormat);
        ~ArdenfellKnob() override;

        void mouseDoubleClick (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

        // When set, makes the value text on its own.
        std::function<juce::String (double)> valueToText;

        juce::String getValueText() const;
        juce::Colour getAccentColour() const;
        static juce::Colour accentForKind (int kind);

        void openValueEditor();
        void closeValueEditor (bool commit);

        bool isValueEditorOpen() const noexcept      { return editorOpen; }
        juce::TextEditor* getValueEditor() const noexcept { return valueEditor; }

        // Closes the value editor, committing, on a press anywhere outside it.
        class GlobalClickListener : public juce::MouseListener
        {
        public:
            void mouseDown (const juce::MouseEvent&) override;

            ArdenfellKnob* owner = nullptr;
            juce::TextEditor* editor = nullptr;
        };

    private:
        int accentKind;
        int valueFormat;
        bool editorOpen = false;
        juce::TextEditor* valueEditor = nullptr;
        GlobalClickListener clickListener;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArdenfellKnob)
    };
}
