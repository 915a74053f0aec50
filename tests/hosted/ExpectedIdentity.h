#pragma once

#include <array>
#include <cstdint>
#include <string>

// What the factory must report, computed here from first principles rather
// than taken from the plug-in's own sources.
namespace brevonix::hosted
{
    inline constexpr const char* pluginName = "BREVONIX";
    inline constexpr const char* vendor = "Ardenfell";
    inline constexpr const char* version = "1.7.0";
    inline constexpr const char* subcategories = "Fx|Restoration";
    inline constexpr const char* sdkVersion = "VST 3.7.12";
    inline constexpr const char* pluginCode = "Bvnx";
    inline constexpr const char* manufacturerCode = "Ardn";

    using ClassId = std::array<std::uint8_t, 16>;

    /** The four characters packed big-endian, first character in the top byte. */
    std::uint32_t fourCharCode (const char* code);

    /** The 32 hex digits of a VST2-compatible class ID: three-letter prefix,
        plug-in code, then the first nine characters of the name lower-cased. */
    std::string vst2CompatibleIdHex (const char* prefix, const char* code, const char* name);

    /** Reads the 32 hex digits as a GUID (one 32-bit, two 16-bit and eight
        8-bit fields) and lays it out the way the SDK stores a TUID on this
        platform: GUID byte order where COM-compatible (Windows), big-endian
        elsewhere. */
    ClassId classIdFromHex (const std::string& hex);

    /** The framework's compatibility class: 0xABCDEF01, 0xC0DEF00D, the
        manufacturer code and the plug-in code. */
    ClassId compatibilityClassId (const char* manufacturer, const char* code);

    std::string toHex (const ClassId&);
}
