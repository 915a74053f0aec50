// The switch to the software renderer, on a window whose rendering engines are
// chosen by the test (a Windows window offers "Software Renderer" and "Direct2D").
#include "editor/RendererFallback.h"

#include <gtest/gtest.h>

namespace brevonix::test
{
    namespace
    {
        /** A window that only keeps its engine list, its current engine and the switches asked of it. */
        class EngineWindow : public juce::ComponentPeer
        {
        public:
            // A ComponentPeer with style flags 0, starting on the engine at index current.
            EngineWindow (juce::Component& c, juce::StringArray engineNames, int current)
                : juce::ComponentPeer (c, 0), engines (std::move (engineNames)), engine (current) {}

            juce::StringArray getAvailableRenderingEngines() override { return engines; }
            int getCurrentRenderingEngine() const override { return engine; }
            // Counts each switch, so the test can tell one switch from several.
            void setCurrentRenderingEngine (int index) override { engine = index; ++switches; }

            // The remaining overrides exist only because ComponentPeer declares them pure virtual;
            // they do nothing or return empty values.
            void* getNativeHandle() const override { return nullptr; }
            void setVisible (bool) override {}
            void setTitle (const juce::String&) override {}
            void setBounds (const juce::Rectangle<int>&, bool) override {}
            juce::Rectangle<int> getBounds() const override { return {}; }
            juce::Point<float> localToGlobal (juce::Point<float> p) override { return p; }
            juce::Point<float> globalToLocal (juce::Point<float> p) override { return p; }
            void setMinimised (bool) override {}
            bool isMinimised() const override { return false; }
            bool isShowing() const override { return false; }
            void setFullScreen (bool) override {}
            bool isFullScreen() const override { return false; }
            void setIcon (const juce::Image&) override {}
            bool contains (juce::Point<int>, bool) const override { return false; }
            OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
            juce::BorderSize<int> getFrameSize() const override { return {}; }
            bool setAlwaysOnTop (bool) override { return false; }
            void toFront (bool) override {}
            void toBehind (juce::ComponentPeer*) override {}
            bool isFocused() const override { return false; }
            void grabFocus() override {}
            void repaint (const juce::Rectangle<int>&) override {}
            void performAnyPendingRepaintsNow() override {}
            void setAlpha (float) override {}
            void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

            // Public so the test can read the engine and the switch count directly.
            juce::StringArray engines;
            int engine;
            int switches = 0;
        };
    }

    // Each case gives the engine list, the starting engine, whether the accelerated engine can
    // start, and the engine expected afterwards. A switch is expected exactly when that engine
    // differs from the start. The software renderer is found by name, so in the third case it sits
    // at index 1.
    TEST (RendererFallback, SwitchesOnceToTheSoftwareRendererOnlyWhenTheAcceleratedOneCannotStart)
    {
        struct Case
        {
            const char* what;
            juce::StringArray engines;
            int current;
            bool acceleratedCanStart;
            int expectedEngine;
        };
        // The fourth and fifth cases expect no switch even though acceleration fails: one already
        // draws in software, and the other offers no software engine.
        const Case cases[] {
            { "Direct2D works: nothing changes", { "Software Renderer", "Direct2D" }, 1, true, 1 },
            { "Direct2D cannot start", { "Software Renderer", "Direct2D" }, 1, false, 0 },
            { "the software renderer found by name", { "Direct2D", "Software Renderer" }, 0, false, 1 },
            { "already drawing in software", { "Software Renderer", "Direct2D" }, 0, false, 0 },
            { "no software renderer offered", { "Direct2D" }, 0, false, 0 },
            { "one engine only (Linux)", { "Software Renderer" }, 0, true, 0 },
        };

        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what);
            // A fresh component and window for each case keep the switch count at 0 at the start.
            juce::Component content;
            EngineWindow window (content, c.engines, c.current);

            const bool switched = useSoftwareRendererIfNeeded (window, c.acceleratedCanStart);
            EXPECT_EQ (switched, c.expectedEngine != c.current);
            EXPECT_EQ (window.engine, c.expectedEngine);

            // Asked again (every later change of the window's hierarchy asks): never switched twice.
            EXPECT_FALSE (useSoftwareRendererIfNeeded (window, c.acceleratedCanStart));
            EXPECT_EQ (window.switches, switched ? 1 : 0);
            // currentRendererName must give the name at the expected index, e.g. "Software
            // Renderer" after the second case's switch from 1 to 0.
            EXPECT_EQ (currentRendererName (window), c.engines[c.expectedEngine]);
        }
    }
}
