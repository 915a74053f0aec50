#pragma once

#include <vector>

namespace brevonix
{
    /** Delays every channel by a fixed number of samples, so that audio the
        library does not process still leaves with the library's own delay.
        Sized before use; processing never allocates. */
    class PassThroughDelay
    {
    public:
        void prepare (int channels, int delaySamples);

        int getNumChannels() const noexcept { return (int) lines.size(); }

        /** Writes n samples of the channel into the line and reads the
            samples written `delay` samples earlier into out (may equal in).
            Non-finite samples are written as 0. */
        void process (int channel, const float* in, float* out, int n) noexcept;

        /** Writes n samples into the line without reading anything back. */
        void write (int channel, const float* in, int n) noexcept;

        void clear() noexcept;

    private:
        struct Line
        {
            std::vector<float> samples;
            int position = 0;
        };
        std::vector<Line> lines;
    };
}
