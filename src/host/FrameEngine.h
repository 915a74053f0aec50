#pragma once

namespace brevonix
{
    /** What the stream adapter needs of the engines behind it: 480-sample
        48 kHz frames processed in place, and whether the longer streaming
        path is available (it decides the latency). */
    class FrameEngine
    {
    public:
        virtual ~FrameEngine() = default;
        virtual void prepare (double sampleRate, int blockSize, int channels) = 0;
        virtual void processFrames (float* const* channelData, int channels, int samples) noexcept = 0;
        virtual bool hasStreamingPath() const noexcept = 0;

        /** Called for a block that completed no frame: the engine may do
            ahead what the next frame's work allows (same results).
            blocksBeforeFrame: how many blocks of this size it takes to
            complete the next frame, the completing one included. */
        virtual void prepareAhead (int blocksBeforeFrame) noexcept { (void) blocksBeforeFrame; }
    };
}
