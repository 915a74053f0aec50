// The editor in a real Windows window (run under wine64 by the Linux test suite).
//   editor-check.exe shots FOLDER   one screenshot of the window as shown per state,
//                                   named as the Linux renders of the same states
//   editor-check.exe knobs          drag, double-click and the value editor on STRENGTH
// Prints "renderer: NAME" for every window it opens and one line per failed check;
// exit status 0 when all pass.
#include "editor/BrevonixEditor.h"
#include "editor/Language.h"
#include "editor/RendererFallback.h"
#include "platform/Platform.h"
#include "platform/Rendering.h"
#include "shell/BrevonixProcessor.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace brevonix
{
namespace
{
    int failures = 0;

    void check (bool ok, const juce::String& what)
    {
        if (! ok)
        {
            std::printf ("FAIL: %s\n", what.toRawUTF8());
            ++failures;
        }
    }

    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** A processor with its editor in a window of its own at the screen's top-left corner,
        where the pointer of a fresh display (its centre) is not. */
    class EditorWindow
    {
    public:
        EditorWindow()
        {
            processor = std::make_unique<BrevonixProcessor>();
            editor.reset (static_cast<BrevonixEditor*> (processor->createEditor()));
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
            window = editor->getPeer();
            check (window != nullptr, "the editor has a window");
            if (window != nullptr)
                std::printf ("renderer: %s\n", currentRendererName (*window).toRawUTF8());
            pump (300);
        }

        ~EditorWindow()
        {
            editor.reset();
            processor.reset();
            pump (30);
        }

        void setParameter (const char* id, float value)
        {
            auto* parameter = processor->parameters.getParameter (id);
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        }

        float parameterValue (const char* id) const
        {
            return processor->parameters.getRawParameterValue (id)->load();
        }

        /** What the window shows, read back from the window itself. */
        juce::Image shown()
        {
            pump (250);
            return window != nullptr ? juce::createSnapshotOfNativeWindow (window->getNativeHandle()) : juce::Image();
        }

        void mouse (juce::Point<float> at, bool buttonDown, int millisecondsLater = 20)
        {
            time += millisecondsLater;
            const auto mods = buttonDown ? juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier) : juce::ModifierKeys();
            window->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, at, mods,
                                      juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, time);
        }

        /** A click well apart from any earlier one, so it never completes a double-click. */
        void click (juce::Point<float> at)
        {
            mouse (at, false, 2000);
            mouse (at, true);
            mouse (at, false);
        }

        void doubleClick (juce::Point<float> at)
        {
            click (at);
            mouse (at, true);
            mouse (at, false);
        }

        void type (const juce::String& text)
        {
            for (auto c : text)
                window->handleKeyPress (juce::KeyPress ((int) c, {}, c));
        }

        /** Enter and Escape reach the field's callbacks through a posted message. */
        void press (int keyCode)
        {
            window->handleKeyPress (juce::KeyPress (keyCode));
            pump (50);
        }

        std::unique_ptr<BrevonixProcessor> processor;
        std::unique_ptr<BrevonixEditor> editor;
        juce::ComponentPeer* window = nullptr;
        juce::int64 time = juce::Time::currentTimeMillis();
    };

    bool differ (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
    {
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return true;
        return false;
    }

    void pushSine (juce::AbstractFifo& fifo, float* ring, double frequency, float amplitude, int n)
    {
        const auto scope = fifo.write (n);
        for (int i = 0; i < scope.blockSize1 + scope.blockSize2; ++i)
        {
            const int index = i < scope.blockSize1 ? scope.startIndex1 + i : scope.startIndex2 + i - scope.blockSize1;
            ring[index] = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / 48000.0);
        }
    }

    /** The states of the Linux renders, each set up as there on a fresh processor and editor. */
    struct State
    {
        const char* name;
        std::function<bool (EditorWindow&)> setUp;   // false: the state cannot be shown here
    };

    const State states[] {
        { "narration", [] (EditorWindow&) { return true; } },
        { "vocal", [] (EditorWindow& w)
          {
              w.setParameter ("nc_model", 1.0f);
              w.editor->runTimerTick();
              return w.editor->vocalButton.isSelected();
          } },
        { "bypass", [] (EditorWindow& w)
          {
              w.setParameter ("bypass", 1.0f);
              return w.editor->bypassButton.getToggleState();
          } },
        { "switching", [] (EditorWindow& w)
          {
              // No audio runs, so the new library state set is never taken over.
              w.processor->prepareToPlay (48000.0, 512);
              if (! w.processor->engineHost.isLibraryBound() || ! w.processor->engineHost.hasLiveSet())
                  return false;
              w.processor->setMode (1);
              if (! w.processor->engineHost.isSwitching())
                  w.processor->setMode (0);
              w.editor->runTimerTick();
              return w.processor->engineHost.isSwitching();
          } },
        { "knob-editor", [] (EditorWindow& w)
          {
              w.editor->strengthKnob.openValueEditor();
              auto* field = w.editor->strengthKnob.getValueEditor();
              if (field == nullptr || ! field->hasKeyboardFocus (false))
                  return false;
              // The Linux render is made without a window, so its field has no keyboard focus
              // (no focus outline, a dimmer selection, no caret): the field gives it up here,
              // without closing as it would for the user.
              field->onFocusLost = nullptr;
              field->giveAwayKeyboardFocus();
              return w.editor->strengthKnob.isValueEditorOpen() && ! field->hasKeyboardFocus (false);
          } },
        { "disabled", [] (EditorWindow& w)
          {
              w.setParameter ("bypass", 1.0f);
              for (juce::Component* c : { (juce::Component*) &w.editor->voiceProtectKnob, (juce::Component*) &w.editor->bypassButton,
                                          (juce::Component*) &w.editor->narrationButton, (juce::Component*) &w.editor->vocalButton })
                  c->setEnabled (false);
              return true;
          } },
        { "spectrum-sine", [] (EditorWindow& w)
          {
              const double frequency = SpectrumComponent::bandFrequency (36);   // about 1 kHz
              pushSine (w.processor->inputTapFifo, w.processor->inputTapBuffer, frequency, 0.8f, 512);
              pushSine (w.processor->outputTapFifo, w.processor->outputTapBuffer, frequency, 0.1f, 512);
              w.editor->runTimerTick();
              return w.editor->spectrum.hasBeforeData() && w.editor->spectrum.hasAfterData();
          } },
    };

    void takeScreenshots (const juce::File& folder)
    {
        folder.createDirectory();
        const juce::String language = prefersEnglish() ? "en" : "ja";
        std::printf ("language: %s\n", language.toRawUTF8());

        for (const auto& state : states)
        {
            EditorWindow w;
            if (w.window == nullptr)
                return;
            if (! state.setUp (w))
            {
                std::printf ("skipped: %s\n", state.name);
                continue;
            }

            const auto image = w.shown();
            check (image.getWidth() == 800 && image.getHeight() == 488,
                   juce::String (state.name) + ": the window shows " + juce::String (image.getWidth()) + " x " + juce::String (image.getHeight()));

            const auto file = folder.getChildFile ("editor-" + language + "-" + state.name + ".png");
            file.deleteFile();
            juce::FileOutputStream out (file);
            juce::PNGImageFormat png;
            check (out.openedOk() && png.writeImageToStream (image, out), "writing " + file.getFullPathName());
            std::printf ("screenshot: %s\n", file.getFileName().toRawUTF8());
        }
    }

    void driveKnobs()
    {
        EditorWindow w;
        if (w.window == nullptr)
            return;

        auto& knob = w.editor->strengthKnob;
        const juce::Point<float> centre { 404.0f, 370.0f };
        const juce::Rectangle<int> knobArea { 364, 330, 80, 80 };
        check (std::abs (knob.getValue() - 75.0) < 1e-9, "STRENGTH starts at 75");

        // Drag: the full range is 250 pixels of vertical movement, so 100 pixels down is 40.
        const auto before = w.shown();
        w.mouse (centre, false, 2000);
        w.mouse (centre, true);
        for (int dy = 10; dy <= 100; dy += 10)
            w.mouse (centre.translated (0.0f, (float) dy), true);
        w.mouse (centre.translated (0.0f, 100.0f), false);
        check (std::abs (knob.getValue() - 35.0) < 0.051, "dragging 100 pixels down gives 35, not " + juce::String (knob.getValue()));
        check (std::abs (w.parameterValue ("strength") - knob.getValue()) < 1e-3, "the drag reached the parameter");
        const auto dragged = w.shown();
        check (differ (before, dragged, knobArea), "the window repainted the knob after the drag");
        check (! differ (before, dragged, { 564, 330, 80, 80 }), "the other knob did not change");

        // Double-click: the value editor opens on the value, which it leaves alone.
        w.doubleClick (centre);
        check (knob.isValueEditorOpen(), "a double-click opens the value editor");
        auto* field = knob.getValueEditor();
        if (field == nullptr)
            return;
        check (field->getText() == "35", "the field reads 35, not " + field->getText());
        check (std::abs (knob.getValue() - 35.0) < 0.051, "the double-click does not move the knob");
        check (field->hasKeyboardFocus (false), "the field has the keyboard focus");
        check (differ (dragged, w.shown(), { 364, 360, 80, 20 }), "the window shows the field");

        // Typing replaces the selected text; Enter commits.
        w.type ("73");
        w.press (juce::KeyPress::returnKey);
        check (! knob.isValueEditorOpen(), "Enter closes the field");
        check (std::abs (knob.getValue() - 73.0) < 1e-9, "Enter commits 73, not " + juce::String (knob.getValue()));
        check (std::abs (w.parameterValue ("strength") - 73.0f) < 1e-3f, "73 reached the parameter");

        // Escape discards.
        w.doubleClick (centre);
        check (knob.isValueEditorOpen(), "the field opens again");
        w.type ("20");
        w.press (juce::KeyPress::escapeKey);
        check (! knob.isValueEditorOpen(), "Escape closes the field");
        check (std::abs (knob.getValue() - 73.0) < 1e-9, "Escape leaves 73, not " + juce::String (knob.getValue()));

        // A click elsewhere in the window commits.
        w.doubleClick (centre);
        w.type ("12.34");
        w.click ({ 700.0f, 420.0f });
        check (! knob.isValueEditorOpen(), "a click elsewhere closes the field");
        check (std::abs (knob.getValue() - 12.3) < 1e-6, "the click commits 12.3 (the parameter's step), not " + juce::String (knob.getValue()));

        const auto committed = w.shown();
        check (differ (dragged, committed, knobArea), "the window repainted the knob with the typed value");
    }
}
}

int main (int argc, char** argv)
{
    const auto arguments = brevonix::platform::commandLineArguments (argc, argv);
    const juce::String command = arguments.empty() ? "" : juce::String::fromUTF8 (arguments[0].c_str());
    if (! (command == "knobs" || (command == "shots" && arguments.size() > 1)))
    {
        std::printf ("usage: editor-check.exe shots FOLDER | knobs\n");
        return 2;
    }

    {
        juce::ScopedJuceInitialiser_GUI gui;
        const auto& why = brevonix::platform::whyAcceleratedRendererCannotStart();
        std::printf ("accelerated renderer: %s\n", why.empty() ? "can start" : ("cannot start (" + why + ")").c_str());
        if (command == "shots")
            brevonix::takeScreenshots (juce::File (juce::String::fromUTF8 (arguments[1].c_str())));
        else
            brevonix::driveKnobs();
    }

    if (brevonix::failures == 0)
        std::printf ("editor checks passed\n");
    std::fflush (stdout);
    return brevonix::failures == 0 ? 0 : 1;
}
