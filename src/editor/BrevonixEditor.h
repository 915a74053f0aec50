#pragma once

#include "editor/InfoBar.h"
#include "editor/SpectrumComponent.h"
#include "ui/controls/ArdenfellHardwareKnob.h"
#include "ui/controls/ArdenfellLedButton.h"
#include "ui/controls/ArdenfellSelectButton.h"
#include "ui/lookandfeel/ArdenfellLookAndFeel.h"
#include "ui/theme/ArdenfellTheme.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace brevonix
{
    class BrevonixProcessor;

    /** The fixed 800 x 488 plug-in window. The unchanging artwork is rendered once
        into a 3x image; only the mode status is painted live. A 60 Hz timer feeds the
        spectrum and mirrors the mode and the engine's switching state. */
    class BrevonixEditor : public juce::AudioProcessorEditor,
                           private juce::Timer
    {
    public:
        explicit BrevonixEditor (BrevonixProcessor&);
        ~BrevonixEditor() override;

        void mouseMove (const juce::MouseEvent&) override;
        void mouseEnter (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;
        void resized() override;
        void parentHierarchyChanged() override;

        /** Info key of the hover zone containing p (editor coordinates), or empty. */
        static juce::String hoverKeyAt (juce::Point<float> p);

        /** Pulls the spectrum and synchronises the mode display, as each tick does. */
        void runTimerTick() { timerCallback(); }

        const juce::Image& getBackgroundCache() const noexcept { return backgroundCache; }

    private:
        void timerCallback() override;
        void updateHoverKey (juce::Point<float> p);
        void synchroniseMode();
        void paintModeStatus (juce::Graphics&);
        void setUpKnob (ArdenfellHardwareKnob&, const juce::String& parameterId);

        BrevonixProcessor& processor;
        ArdenfellTheme::TypefaceLoader themeFonts;
        ArdenfellLookAndFeel lookAndFeel;
        std::unique_ptr<juce::Drawable> logo;
        juce::Image backgroundCache;

    public:
        // The controls are reachable for the owner's tests and automation.
        ArdenfellHardwareKnob strengthKnob;
        ArdenfellHardwareKnob voiceProtectKnob;
        ArdenfellLedButton bypassButton;
        ArdenfellSelectButton narrationButton;
        ArdenfellSelectButton vocalButton;
        SpectrumComponent spectrum;
        InfoBar infoBar;

    private:
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> strengthAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> voiceProtectAttachment;
        std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;
        int lastMode = -1;
        bool lastSwitching = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrevonixEditor)
    };
}
