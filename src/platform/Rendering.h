#pragma once

// Whether the system's accelerated window drawing can start, so the editor can
// fall back to the framework's software renderer before its first paint.
namespace brevonix::platform
{
    /** True when the accelerated renderer the framework picks for windows can
        start here. On Windows that is Direct2D on a Direct3D 11 device of some
        display adapter; remote sessions, virtual machines without a display
        adapter, broken drivers and Wine can lack it, and then a window drawn
        through it stays black. Where the framework draws windows in software
        anyway (Linux) it is true: there is nothing to fall back from.
        Checked once per process; thread-safe. */
    bool acceleratedRendererCanStart();
}
