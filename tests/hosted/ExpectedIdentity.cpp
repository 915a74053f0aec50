/*
 * Computes the identity values the factory tests compare against: four-character codes packed into
 * integers, VST2-style class-ID hex strings, and 16-byte class IDs built either from hex or from
 * fixed words. Every class ID passes through fromWords, so its bytes follow the SDK's TUID layout
 * for the build platform, and toHex prints those stored bytes in order. Malformed inputs throw
 * std::invalid_argument instead of producing a wrong ID: a code or prefix of the wrong length, or
 * hex that is not 32 digits.
 */
#include "ExpectedIdentity.h"

#include <pluginterfaces/base/funknown.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace brevonix::hosted
{
    namespace
    {
        ClassId fromWords (std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4)
        {
            // The SDK's own macro knows the platform's TUID byte order.
            const Steinberg::TUID tuid = INLINE_UID (l1, l2, l3, l4);
            ClassId id {};
            std::memcpy (id.data(), tuid, id.size());
            return id;
        }
    }

    std::uint32_t fourCharCode (const char* code)
    {
        // Only the length is checked, so any four bytes are accepted; for example, "Bvnx" packs to
        // 0x42766E78.
        if (std::strlen (code) != 4)
            throw std::invalid_argument ("four-character code expected");
        return (std::uint32_t) (unsigned char) code[0] << 24 | (std::uint32_t) (unsigned char) code[1] << 16
             | (std::uint32_t) (unsigned char) code[2] << 8 | (std::uint32_t) (unsigned char) code[3];
    }

    std::string vst2CompatibleIdHex (const char* prefix, const char* code, const char* name)
    {
        if (std::strlen (prefix) != 3)
            throw std::invalid_argument ("three-letter prefix expected");

        const auto prefixNumber = (unsigned) (unsigned char) prefix[0] << 16
                                | (unsigned) (unsigned char) prefix[1] << 8
                                | (unsigned) (unsigned char) prefix[2];
        char buffer[40] {};
        // Six digits for the 24-bit prefix plus eight for the code make the first 14 of the 32
        // digits; "VST" gives 565354.
        std::snprintf (buffer, sizeof (buffer), "%06X%08X", prefixNumber, (unsigned) fourCharCode (code));
        std::string hex = buffer;

        const auto nameLength = std::strlen (name);
        // Nine name bytes at two digits each fill the remaining 18 digits; names shorter than nine
        // are padded with zero bytes and longer ones are cut off.
        for (std::size_t i = 0; i < 9; ++i)
        {
            int c = i < nameLength ? (unsigned char) name[i] : 0;
            if (c >= 'A' && c <= 'Z')
                c = c - 'A' + 'a';
            std::snprintf (buffer, sizeof (buffer), "%02X", (unsigned) c);
            hex += buffer;
        }
        return hex;
    }

    ClassId classIdFromHex (const std::string& hex)
    {
        unsigned long data1 = 0;
        unsigned data2 = 0, data3 = 0;
        unsigned b[8] {};
        const int fields = std::sscanf (hex.c_str(), "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X",
                                        &data1, &data2, &data3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
        // Both checks are needed: sscanf widths are maxima and it stops after 32 characters, so
        // the field count alone would not reject extra trailing text.
        if (hex.size() != 32 || fields != 11)
            throw std::invalid_argument ("32 hex digits expected: " + hex);

        return fromWords ((std::uint32_t) data1,
                          (std::uint32_t) (data2 << 16 | data3),
                          (std::uint32_t) (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]),
                          (std::uint32_t) (b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]));
    }

    ClassId compatibilityClassId (const char* manufacturer, const char* code)
    {
        return fromWords (0xABCDEF01u, 0xC0DEF00Du, fourCharCode (manufacturer), fourCharCode (code));
    }

    std::string toHex (const ClassId& id)
    {
        std::string hex;
        char buffer[4] {};
        for (auto byte : id)
        {
            std::snprintf (buffer, sizeof (buffer), "%02X", (unsigned) byte);
            hex += buffer;
        }
        return hex;
    }
}
