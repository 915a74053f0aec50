#!/usr/bin/env python3
"""Makes a copy of JUCE 8.0.6's modules build with MinGW-w64 GCC.

JUCE does not support MinGW officially; these are the few changes it needs.
Each entry is (file, text to find, replacement, why). Every edit must apply
exactly once, or the script fails: a changed JUCE must be looked at again.
Applying it to an already patched tree changes nothing.

usage: patch-juce-mingw.py MODULES_DIR
"""
import os
import sys

INJECTOR = """#pragma once

namespace juce
{
// Lets a host that owns the keyboard tell a plug-in window the modifier keys.
struct ModifierKeyProvider
{
    virtual ~ModifierKeyProvider() = default;
    virtual int getWin32Modifiers() const = 0;
};

struct ModifierKeyReceiver
{
    virtual ~ModifierKeyReceiver() = default;
    virtual void setModifierKeyProvider (ModifierKeyProvider* provider) = 0;
    virtual void removeModifierKeyProvider() = 0;
};
} // namespace juce
"""

UIA_DECLARATIONS = """#pragma once

// Windows SDK declarations (UI Automation, Windows 8.1) that mingw-w64's
// headers lack; values and layout as in the SDK's UIAutomationClient.h and
// UIAutomationCore.h.
#ifndef UIA_IsReadOnlyAttributeId
 #define UIA_IsReadOnlyAttributeId 40015
#endif
#ifndef UIA_CaretPositionAttributeId
 #define UIA_CaretPositionAttributeId 40038
#endif

enum CaretPosition
{
    CaretPosition_Unknown = 0,
    CaretPosition_EndOfLine = 1,
    CaretPosition_BeginningOfLine = 2
};

struct ISelectionProvider2 : public ISelectionProvider
{
    virtual HRESULT STDMETHODCALLTYPE get_FirstSelectedItem (IRawElementProviderSimple** retVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_LastSelectedItem (IRawElementProviderSimple** retVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CurrentSelectedItem (IRawElementProviderSimple** retVal) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ItemCount (int* retVal) = 0;
};
__CRT_UUID_DECL (ISelectionProvider2, 0x14f68475, 0xee1c, 0x44f6, 0xa8, 0x69, 0xd2, 0x39, 0x38, 0x1f, 0x0f, 0xe7)
"""

EDITS = [
    ("juce_core/system/juce_TargetPlatform.h",
     "  #ifdef __MINGW32__\n    #error \"MinGW is not supported. Please use an alternative compiler.\"\n  #endif\n",
     "",
     "JUCE refuses MinGW outright"),
    ("juce_core/system/juce_TargetPlatform.h",
     "  #ifdef _MSC_VER\n    #ifdef _WIN64\n      #define JUCE_64BIT 1\n    #else\n      #define JUCE_32BIT 1\n    #endif\n  #endif\n",
     "  #ifdef _WIN64\n    #define JUCE_64BIT 1\n  #else\n    #define JUCE_32BIT 1\n  #endif\n",
     "the word size was only derived for MSVC"),
    ("juce_core/system/juce_CompilerWarnings.h",
     "    #if JUCE_CLANG\n        #define JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE(...) JUCE_PUSH_WARNINGS_GCC_LIKE(clang, __VA_ARGS__)",
     "    #if JUCE_GCC && defined (__MINGW32__)\n"
     "        // GCC cannot take _Pragma inside lambdas used as default member initialisers\n"
     "        #define JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE(...)\n"
     "        #define JUCE_END_IGNORE_WARNINGS_GCC_LIKE\n"
     "    #elif JUCE_CLANG\n        #define JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE(...) JUCE_PUSH_WARNINGS_GCC_LIKE(clang, __VA_ARGS__)",
     "GCC rejects _Pragma in default member initialisers (\"file ends in default argument\")"),
    ("juce_core/system/juce_StandardHeader.h",
     "#if JUCE_MSVC\n #include <intrin.h>\n#endif\n",
     "#if JUCE_MSVC\n #include <intrin.h>\n#endif\n\n#if defined (__MINGW32__)\n #include <cstring>\n#endif\n",
     "MSVC's headers bring in the C string functions; MinGW's do not"),
    ("juce_core/juce_core.cpp",
     " #include <Dbghelp.h>",
     " #include <dbghelp.h>",
     "MinGW's header names are lower case, and this file system tells the difference"),
    ("juce_audio_formats/juce_audio_formats.cpp",
     " #include <wmsdk.h>\n",
     " #include <wmsdk.h>\n #if defined (__MINGW32__)\n  #include <nserror.h>\n #endif\n",
     "the Windows Media error codes come with wmsdk.h on MSVC only"),
    ("juce_gui_basics/juce_gui_basics.cpp",
     " #include <uiautomation.h>\n",
     " #include <uiautomation.h>\n #if defined (__MINGW32__)\n  #include \"native/accessibility/juce_UIADeclarations_mingw.h\"\n #endif\n",
     "UI Automation declarations that mingw-w64's headers lack"),
    ("juce_core/text/juce_String.h",
     "/** Appends a decimal number to the end of a string. */\nJUCE_API String& JUCE_CALLTYPE operator<< (String& string1, unsigned int number);\n",
     "#if ! JUCE_WINDOWS\n/** Appends a decimal number to the end of a string. */\nJUCE_API String& JUCE_CALLTYPE operator<< (String& string1, unsigned int number);\n#endif\n",
     "Debian's 32-bit wchar_t change adds an overload that is juce_wchar's own where wchar_t has 16 bits"),
    ("juce_core/text/juce_String.cpp",
     "JUCE_API String& JUCE_CALLTYPE operator<< (String& s1, unsigned int number)   { return s1 += String (number); }\n",
     "#if ! JUCE_WINDOWS\nJUCE_API String& JUCE_CALLTYPE operator<< (String& s1, unsigned int number)   { return s1 += String (number); }\n#endif\n",
     "Debian's 32-bit wchar_t change adds an overload that is juce_wchar's own where wchar_t has 16 bits"),
    ("juce_graphics/native/juce_Direct2DGraphicsContext_windows.cpp",
     "        constexpr auto formats = DWRITE_GLYPH_IMAGE_FORMATS_TRUETYPE\n",
     "        constexpr auto formats = (DWRITE_GLYPH_IMAGE_FORMATS) (DWRITE_GLYPH_IMAGE_FORMATS_TRUETYPE\n",
     "mingw-w64 declares no flag operators for DWRITE_GLYPH_IMAGE_FORMATS, so the combination is an int"),
    ("juce_graphics/native/juce_Direct2DGraphicsContext_windows.cpp",
     "                               | DWRITE_GLYPH_IMAGE_FORMATS_PREMULTIPLIED_B8G8R8A8;\n",
     "                               | DWRITE_GLYPH_IMAGE_FORMATS_PREMULTIPLIED_B8G8R8A8);\n",
     "(the closing parenthesis of the cast above)"),
    ("juce_core/native/juce_SystemStats_windows.cpp",
     " #if JUCE_CLANG\nstatic void callCPUID",
     " #if JUCE_CLANG || JUCE_GCC\nstatic void callCPUID",
     "GCC has no __cpuid intrinsic; the inline-assembly path clang takes works for it"),
    ("juce_graphics/image_formats/juce_JPEGLoader.cpp",
     "   #if ! (JUCE_WINDOWS && (JUCE_MSVC || JUCE_CLANG))\n    using jpeglibNamespace::boolean;",
     "   #if ! JUCE_WINDOWS\n    using jpeglibNamespace::boolean;",
     "on Windows libjpeg's boolean is the one rpcndr.h declares"),
    ("juce_graphics/native/juce_Direct2DResources_windows.cpp",
     "surface->GetDevice (__uuidof (device),",
     "surface->GetDevice (__uuidof (IDXGIDevice),",
     "GCC's __uuidof takes a type, not a smart-pointer variable"),
    ("juce_graphics/native/juce_Direct2DResources_windows.cpp",
     "chain->GetDevice (__uuidof (device),",
     "chain->GetDevice (__uuidof (IDXGIDevice),",
     "GCC's __uuidof takes a type, not a smart-pointer variable"),
    ("juce_graphics/native/juce_Direct2DResources_windows.cpp",
     "chain->GetBuffer (0, __uuidof (surface),",
     "chain->GetBuffer (0, __uuidof (IDXGISurface),",
     "GCC's __uuidof takes a type, not a smart-pointer variable"),
    ("juce_gui_basics/native/juce_VBlank_windows.cpp",
     "            else\n            {\n                sleep (1);\n            }",
     "            else\n            {\n                // Where WaitForVBlank never succeeds (Wine) the exit flag must still be seen.\n"
     "                if ((state.load() & flagExit) != 0)\n                    return;\n\n                sleep (1);\n            }",
     "a thread whose WaitForVBlank keeps failing never saw its exit flag"),
]


def apply(modules):
    done = 0
    for rel, old, new, why in EDITS:
        path = os.path.join(modules, rel)
        text = open(path, encoding="utf-8").read()
        if (new and new in text) or (not new and old not in text):
            continue   # already applied
        if text.count(old) != 1:
            sys.exit(f"patch-juce-mingw: {rel}: expected text found {text.count(old)} times ({why})")
        open(path, "w", encoding="utf-8").write(text.replace(old, new))
        done += 1
    # Debian's repack drops the AAX folder, which the Windows windowing code includes.
    injector = os.path.join(modules, "juce_audio_plugin_client/AAX/juce_AAX_Modifier_Injector.h")
    if not os.path.exists(injector):
        os.makedirs(os.path.dirname(injector), exist_ok=True)
        open(injector, "w", encoding="utf-8").write(INJECTOR)
        done += 1
    declarations = os.path.join(modules, "juce_gui_basics/native/accessibility/juce_UIADeclarations_mingw.h")
    if not os.path.exists(declarations):
        open(declarations, "w", encoding="utf-8").write(UIA_DECLARATIONS)
        done += 1
    print(f"patch-juce-mingw: {done} change(s) applied")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    apply(sys.argv[1])
