/*
 * Finds the software renderer by name in a window's rendering engine list and switches the window
 * to it on request.
 */
#include "editor/RendererFallback.h"

namespace brevonix
{
    bool useSoftwareRendererIfNeeded (juce::ComponentPeer& window, bool acceleratedRendererCanStart)
    {
        if (acceleratedRendererCanStart)
            return false;

        // indexOf gives −1 when no engine has that name.
        const int software = window.getAvailableRenderingEngines().indexOf (softwareRendererName);
        if (software < 0 || window.getCurrentRenderingEngine() == software)
            return false;

        window.setCurrentRenderingEngine (software);
        return true;
    }

    juce::String currentRendererName (juce::ComponentPeer& window)
    {
        // StringArray's operator[] returns an empty string for an out-of-range index.
        return window.getAvailableRenderingEngines()[window.getCurrentRenderingEngine()];
    }
}
