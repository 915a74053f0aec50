#pragma once

#include <string>

// Whether the system's accelerated window drawing can start, so the editor can
// fall back to the framework's software renderer before its first paint.
namespace brevonix::platform
{
    /** Why the accelerated renderer the framework picks for windows (Direct2D on
        Windows) cannot draw windows here, or empty when it can. Remote sessions,
        virtual machines without a display adapter and broken drivers can lack
        it; a window drawn through it then stays black. Under Wine it may start
        but cannot draw a window correctly. Where the framework draws windows in
        software anyway (Linux) it is empty: there is nothing to fall back from.
        Checked once per process; thread-safe. */
    const std::string& whyAcceleratedRendererCannotStart();

    /** True when whyAcceleratedRendererCannotStart() is empty. */
    bool acceleratedRendererCanStart();
}
