#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace brevonix
{
    /** The name the framework gives its software renderer among a window's
        rendering engines. */
    inline constexpr const char* softwareRendererName = "Software Renderer";

    /** Moves a window to the framework's software renderer when the accelerated
        one cannot start (a window drawn through it would stay black). Does
        nothing when the accelerated renderer can start, when the window offers
        no software renderer or already uses it, so a window is switched at
        most once. Returns true when it switched. */
    bool useSoftwareRendererIfNeeded (juce::ComponentPeer& window, bool acceleratedRendererCanStart);

    /** Name of the rendering engine the window draws with; empty when unknown. */
    juce::String currentRendererName (juce::ComponentPeer& window);
}
