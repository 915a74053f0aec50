// Entry point for tests that open real windows under Xvfb. A bare Xvfb server
// has no window manager, so atoms such as WM_PROTOCOLS do not exist yet; JUCE
// looks them up without creating them and then sets a window property with
// atom 0, which the server rejects (BadAtom) and Xlib turns into an exit. A
// connection of our own creates them first and stays open so the server does
// not reset and forget them.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
    void createWindowManagerAtoms()
    {
        static juce::DynamicLibrary x11;
        if (! x11.open ("libX11.so.6"))
            return;

        using OpenDisplay = void* (*) (const char*);
        using InternAtom = unsigned long (*) (void*, const char*, int);
        auto openDisplay = (OpenDisplay) x11.getFunction ("XOpenDisplay");
        auto internAtom = (InternAtom) x11.getFunction ("XInternAtom");
        if (openDisplay == nullptr || internAtom == nullptr)
            return;

        static void* display = openDisplay (nullptr);
        if (display == nullptr)
            return;

        for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                            "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                            "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL" })
            internAtom (display, name, 0);
    }
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    createWindowManagerAtoms();
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
