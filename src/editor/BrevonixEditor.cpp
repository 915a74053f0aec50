/*
 * Builds the plugin window: two knobs and a bypass button tied to processor parameters through
 * attachments, two mode buttons that call processor.setMode, a spectrum view, and an info bar that
 * shows help for whatever the mouse is over. The static artwork is painted into an image at three
 * times the window size on each resize and scaled down in paint; paintStaticLayer paints directly
 * when no image exists. A 60 Hz timer pulls spectrum data and mirrors the nc_model parameter and
 * the engine host's switching flag into the mode buttons and status text. It repaints only the
 * status area, and only when one of them changes.
 */
#include "editor/BrevonixEditor.h"
#include "editor/EditorTexts.h"
#include "editor/LogoDrawable.h"
#include "editor/RendererFallback.h"
#include "editor/StaticLayer.h"
#include "platform/Rendering.h"
#include "shell/BrevonixProcessor.h"

namespace brevonix
{
    namespace
    {
        // E.g. the 800 × 488 window is cached as a 2400 × 1464 image, then drawn at one third of
        // that size.
        constexpr float cacheScale = 3.0f;

        struct HoverZone
        {
            const char* key;
            juce::Rectangle<float> area;
        };

        // Tested in order; the first zone containing the point wins.
        const HoverZone hoverZones[] {
            { "mode", { 26, 142, 172, 54 } }, { "mode", { 26, 206, 172, 54 } }, { "mode", { 26, 276, 172, 60 } },
            { "strength", { 364, 330, 80, 80 } }, { "strength", { 334, 422, 140, 18 } }, { "strength", { 334, 442, 140, 18 } },
            { "voice", { 564, 330, 80, 80 } }, { "voice", { 534, 422, 140, 18 } }, { "voice", { 534, 442, 140, 18 } },
            { "bypass", { 640, 10, 146, 36 } },
            { "view", { 238, 140, 532, 170 } }
        };

        // The same area as the third mode zone; both status lines, drawn at y 280 and 302, fall
        // inside it, so repainting this rectangle is enough.
        const juce::Rectangle<int> modeStatusArea { 26, 276, 172, 60 };
    }

    BrevonixEditor::BrevonixEditor (BrevonixProcessor& p)
        : juce::AudioProcessorEditor (p),
          processor (p),
          strengthKnob (2, 0),
          voiceProtectKnob (2, 0),
          bypassButton ("bypassButton", "BYPASS", {}),
          narrationButton ("modeNarration", "NARRATION", localised (texts::narrationSubtitle)),
          vocalButton ("modeVocal", "VOCAL", localised (texts::vocalSubtitle)),
          spectrum (p),
          infoBar (infoTextForKey, defaultInfoText)
    {
        setLookAndFeel (&lookAndFeel);
        logo = createLogoDrawable();

        setUpKnob (strengthKnob, "strength");
        setUpKnob (voiceProtectKnob, "voice_protect");
        addAndMakeVisible (strengthKnob);
        addAndMakeVisible (voiceProtectKnob);

        using APVTS = juce::AudioProcessorValueTreeState;
        // Each attachment sets its knob from the parameter's current value and keeps the two in
        // step both ways.
        strengthAttachment = std::make_unique<APVTS::SliderAttachment> (processor.parameters, "strength", strengthKnob);
        voiceProtectAttachment = std::make_unique<APVTS::SliderAttachment> (processor.parameters, "voice_protect", voiceProtectKnob);

        bypassButton.setComponentID ("bypassButton");
        // The button must toggle on click for its attachment to write the bypass state.
        bypassButton.setClickingTogglesState (true);
        bypassAttachment = std::make_unique<APVTS::ButtonAttachment> (processor.parameters, "bypass", bypassButton);
        addAndMakeVisible (bypassButton);

        narrationButton.setComponentID ("mode-narration");
        // Clicks only ask the processor for a mode; which button shows as selected comes from
        // synchroniseMode reading the parameter back.
        narrationButton.onClick = [this] { processor.setMode (0); };
        addAndMakeVisible (narrationButton);

        vocalButton.setComponentID ("mode-vocal");
        vocalButton.onClick = [this] { processor.setMode (1); };
        addAndMakeVisible (vocalButton);

        addAndMakeVisible (spectrum);

        infoBar.setComponentID ("infoBar");
        infoBar.font = ArdenfellTheme::sansFont (13.5f);
        infoBar.repaint();
        addAndMakeVisible (infoBar);

        // Hover help needs the mouse over every child as well as the window itself.
        addMouseListener (this, true);

        // setSize triggers resized, which builds the background cache before the first paint.
        setSize (800, 488);
        setResizable (false, false);

        // Pulling once here means the first paint shows current data instead of waiting for the
        // first timer tick.
        spectrum.pullFromProcessor();
        synchroniseMode();
        startTimerHz (60);
    }

    BrevonixEditor::~BrevonixEditor()
    {
        // Stopping the timer first means no callback runs while the editor is being torn down.
        stopTimer();
        removeMouseListener (this);
        // Clears the look-and-feel so no component still refers to it once the editor's members
        // are destroyed.
        setLookAndFeel (nullptr);
    }

    void BrevonixEditor::setUpKnob (ArdenfellHardwareKnob& knob, const juce::String& parameterId)
    {
        knob.setName (parameterId);
        knob.setComponentID (parameterId);
        // Knob values are shown rounded to whole numbers.
        knob.valueToText = [] (double v) { return juce::String (juce::roundToInt (v)); };
        knob.repaint();
    }

    void BrevonixEditor::resized()
    {
        bypassButton.setBounds (640, 10, 146, 36);
        infoBar.setBounds (14, 54, 772, 34);
        narrationButton.setBounds (26, 142, 172, 54);
        vocalButton.setBounds (26, 206, 172, 54);
        spectrum.setBounds (238, 140, 532, 170);
        strengthKnob.setBounds (364, 330, 80, 80);
        voiceProtectKnob.setBounds (564, 330, 80, 80);

        // A window with no area gets no cache image; paint then falls back to drawing the static
        // layer directly.
        if (getWidth() <= 0 || getHeight() <= 0)
            return;

        // Where windows are drawn in software, so is the cache: an accelerated renderer's
        // image would be copied back from the graphics device at every paint.
        const auto imageType = platform::acceleratedRendererCanStart()
                                 ? std::unique_ptr<juce::ImageType> (std::make_unique<juce::NativeImageType>())
                                 : std::unique_ptr<juce::ImageType> (std::make_unique<juce::SoftwareImageType>());
        // Cleared to transparent, then the static layer is painted in window coordinates through
        // the scale transform below.
        backgroundCache = juce::Image (juce::Image::ARGB,
                                       juce::roundToInt ((float) getWidth() * cacheScale),
                                       juce::roundToInt ((float) getHeight() * cacheScale), true, *imageType);
        juce::Graphics g (backgroundCache);
        g.addTransform (juce::AffineTransform::scale (cacheScale));
        paintStaticLayer (g, (float) getWidth(), (float) getHeight(), logo.get());
    }

    // Switches to software rendering when needed, so the window is not left black.
    void BrevonixEditor::parentHierarchyChanged()
    {
        // Runs when the window (ours, the host's child window or the app's) has just been
        // made, before it first paints: one whose accelerated renderer cannot start would
        // stay black.
        if (auto* window = getPeer())
            useSoftwareRendererIfNeeded (*window, platform::acceleratedRendererCanStart());
    }

    void BrevonixEditor::paint (juce::Graphics& g)
    {
        // The cache is invalid until resized has run with a positive size.
        if (backgroundCache.isValid())
        {
            g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
            g.drawImageTransformed (backgroundCache, juce::AffineTransform::scale (1.0f / cacheScale));
        }
        else
        {
            paintStaticLayer (g, (float) getWidth(), (float) getHeight(), logo.get());
        }

        paintModeStatus (g);
    }

    void BrevonixEditor::paintModeStatus (juce::Graphics& g)
    {
        // Both entries stay null when not switching and the mode is neither 0 nor 1, so no status
        // text is drawn.
        const BilingualText* lines[2] {};
        // The switching notice takes precedence over the mode's own status lines.
        if (lastSwitching)
            lines[0] = &texts::switching;
        else if (lastMode == 0)
            lines[0] = &texts::narrationStatus[0], lines[1] = &texts::narrationStatus[1];
        else if (lastMode == 1)
            lines[0] = &texts::vocalStatus[0], lines[1] = &texts::vocalStatus[1];

        g.setFont (ArdenfellTheme::sansFont (13.0f));
        g.setColour (ArdenfellTheme::textLight);
        if (lines[0] != nullptr)
            g.drawText (localised (*lines[0]), juce::Rectangle<int> (28, 280, 172, 24), juce::Justification::centredLeft, false);
        if (lines[1] != nullptr)
            g.drawText (localised (*lines[1]), juce::Rectangle<int> (28, 302, 172, 24), juce::Justification::centredLeft, false);
    }

    void BrevonixEditor::timerCallback()
    {
        spectrum.pullFromProcessor();
        synchroniseMode();
    }

    void BrevonixEditor::synchroniseMode()
    {
        // The raw parameter value is truncated to an int: 0 selects narration, 1 selects vocal.
        const int mode = (int) processor.parameters.getRawParameterValue ("nc_model")->load();
        const bool switching = processor.engineHost.isSwitching();
        // When nothing has changed there is no repaint, so the 60 Hz timer costs almost nothing
        // while idle.
        if (mode == lastMode && switching == lastSwitching)
            return;

        lastMode = mode;
        lastSwitching = switching;
        narrationButton.setSelected (mode == 0);
        vocalButton.setSelected (mode == 1);
        repaint (modeStatusArea);
    }

    juce::String BrevonixEditor::hoverKeyAt (juce::Point<float> p)
    {
        // Returns an empty key when no zone contains the point; mouseExit also sets that key.
        for (const auto& zone : hoverZones)
            if (zone.area.contains (p))
                return zone.key;
        return {};
    }

    void BrevonixEditor::updateHoverKey (juce::Point<float> p)
    {
        const auto key = hoverKeyAt (p);
        // The key is set only when it changes, so moving within one zone does not reset the info
        // bar.
        if (key != infoBar.getKey())
            infoBar.setKey (key);
    }

    void BrevonixEditor::mouseMove (const juce::MouseEvent& e)
    {
        updateHoverKey (e.getEventRelativeTo (this).position);
    }

    void BrevonixEditor::mouseEnter (const juce::MouseEvent& e)
    {
        updateHoverKey (e.getEventRelativeTo (this).position);
    }

    void BrevonixEditor::mouseExit (const juce::MouseEvent& e)
    {
        // Because the listener also hears the children, an exit fires when the mouse moves onto a
        // child; the key is cleared only when the point has actually left the editor.
        if (! getLocalBounds().toFloat().contains (e.getEventRelativeTo (this).position))
            infoBar.setKey ({});
    }
}
