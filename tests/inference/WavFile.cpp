/*
 * Reads a RIFF/WAVE file whole into memory and walks its chunks. The fmt chunk supplies format,
 * channel count, rate and bit depth, and the first data chunk met after it is decoded, one
 * first-channel sample per frame. A data chunk that comes before any fmt chunk is passed over,
 * because channels is still zero.
 */
#include "WavFile.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace brevonix::test
{
    namespace
    {
        // Assembles little-endian fields byte by byte, so the result does not depend on the host's
        // byte order.
        uint32_t le32 (const unsigned char* p) { return uint32_t (p[0]) | uint32_t (p[1]) << 8 | uint32_t (p[2]) << 16 | uint32_t (p[3]) << 24; }
        uint16_t le16 (const unsigned char* p) { return uint16_t (p[0] | p[1] << 8); }
    }

    std::vector<float> readWavFirstChannel (const std::string& path, int* sampleRate)
    {
        std::ifstream stream (path, std::ios::binary);
        // A missing file gives no bytes, so the header check below returns an empty result.
        const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (stream)), std::istreambuf_iterator<char>());
        if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
            return {};

        uint16_t format = 0, channels = 0, bits = 0;
        uint32_t rate = 0;
        for (std::size_t pos = 12; pos + 8 <= bytes.size();)
        {
            const uint32_t size = le32 (&bytes[pos + 4]);
            const unsigned char* body = &bytes[pos + 8];
            // A chunk that claims more bytes than the file holds ends the read with nothing.
            if (pos + 8 + size > bytes.size())
                return {};
            if (std::memcmp (&bytes[pos], "fmt ", 4) == 0 && size >= 16)
            {
                format = le16 (body);
                channels = le16 (body + 2);
                rate = le32 (body + 4);
                bits = le16 (body + 14);
            }
            else if (std::memcmp (&bytes[pos], "data", 4) == 0 && channels > 0)
            {
                // A frame holds one sample per channel; for example, stereo 16-bit gives 4 bytes,
                // and the first channel's sample sits at the start of each frame.
                const std::size_t frameBytes = std::size_t (channels) * bits / 8;
                // Integer division drops a trailing partial frame.
                std::vector<float> samples (size / frameBytes);
                for (std::size_t i = 0; i < samples.size(); ++i)
                {
                    const unsigned char* s = body + i * frameBytes;
                    if (format == 1 && bits == 16)
                        samples[i] = float (int16_t (le16 (s))) / 32768.0f;
                    else if (format == 3 && bits == 32)
                    {
                        const uint32_t raw = le32 (s);
                        std::memcpy (&samples[i], &raw, 4);
                    }
                    else
                        return {};
                }
                if (sampleRate != nullptr)
                    *sampleRate = int (rate);
                return samples;
            }
            // Chunks are padded to an even length, so a 17-byte chunk advances 8 + 17 + 1 = 26
            // bytes.
            pos += 8 + size + (size & 1);
        }
        return {};
    }
}
