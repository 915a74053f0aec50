#pragma once

#include "BrevonixVersion.h"

// What a host sees of the plug-in before and around the audio.
namespace brevonix::identity
{
    inline constexpr const char* name = "BREVONIX";
    inline constexpr const char* vendor = "Ardenfell";
    inline constexpr const char* version = BREVONIX_VERSION_STRING;
    inline constexpr const char* subcategories = "Fx|Restoration";
    inline constexpr const char* sdkVersion = "VST 3.7.12";
    inline constexpr const char* pluginCode = "Bvnx";
    inline constexpr const char* manufacturerCode = "Ardn";
    inline constexpr const char* programName = "Default";
}
