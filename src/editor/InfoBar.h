#pragma once

#include <functional>
#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    /** One-line help strip: a status dot and the help text for the area under the mouse.
        It never takes mouse events, so the editor keeps seeing the mouse over it. */
    class InfoBar : public juce::Component
    {
    public:
        using TextForKey = std::function<juce::String (const juce::String&)>;
        using DefaultText = std::function<juce::String()>;

        InfoBar (TextForKey textForKey, DefaultText defaultText);
        ~InfoBar() override;

        /** Shows the help for an info key; the empty key shows the default hint. */
        void setKey (const juce::String& key);
        void refreshText();

        const juce::String& getKey() const noexcept  { return currentKey; }
        const juce::String& getText() const noexcept { return text; }

        void paint (juce::Graphics&) override;

    private:
        TextForKey textForKey;
        DefaultText defaultText;
        juce::String currentKey;
        juce::String text;

    public:
        /** Set by the owner after construction; repaint afterwards. */
        juce::Font font { juce::FontOptions (11.5f) };

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InfoBar)
    };
}
