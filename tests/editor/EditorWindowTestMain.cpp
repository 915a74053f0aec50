// GoogleTest entry point for the tests that open real windows (run under Xvfb).
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // A bare X server without a window manager has never interned the window-manager
    // atoms that JUCE looks up only if they exist, and it then sets a property on atom 0
    // (BadAtom, fatal). Interning them first gives the server what any desktop has.
    Display* display = XOpenDisplay (nullptr);
    if (display != nullptr)
    {
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                  "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS" })
            XInternAtom (display, name, False);
        XSync (display, False);
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }

    if (display != nullptr)
        XCloseDisplay (display);
    return result;
}
