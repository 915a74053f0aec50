#pragma once

#include "host/DfLibrary.h"
#include "host/FrameEngine.h"
#include "host/PassThroughDelay.h"

#include <array>
#include <string>

namespace brevonix::ladspa
{
    /** One mono channel through one DeepFilterNet library state, frame by
        frame, with the plug-in's library-path settings. Without a state the
        frames pass through with the library's own delay, so the latency
        stays what the stream reports. */
    class LibraryFrameEngine : public FrameEngine
    {
    public:
        /** Delay of the library at 48 kHz. */
        static constexpr int libraryDelaySamples = 1440;
        static constexpr int frameLength = 480;

        LibraryFrameEngine() = default;
        ~LibraryFrameEngine() override;

        LibraryFrameEngine (const LibraryFrameEngine&) = delete;
        LibraryFrameEngine& operator= (const LibraryFrameEngine&) = delete;

        enum class Built { state, noLibrary, noModel, wrongFrameLength };

        /** Builds a fresh state (freeing any earlier one); anything but
            Built::state leaves none. */
        Built createState (const DfLibrary* library, const std::string& modelArchive);
        void freeState() noexcept;
        bool hasState() const noexcept { return state != nullptr; }
        /** A frame has gone through the state since it was built or reset. */
        bool stateWasUsed() const noexcept { return stateUsed; }
        /** Returns the state to how it was built, in place: nothing is loaded
            or allocated. False when there is no state or the library cannot. */
        bool resetState() noexcept;

        /** STRENGTH / 100 and VOICE PROTECT / 100, read before every frame. */
        float strength = 0.75f;
        float voiceProtect = 0.85f;

        void prepare (double sampleRate, int blockSize, int channels) override;
        void processFrames (float* const* channelData, int channels, int samples) noexcept override;
        bool hasStreamingPath() const noexcept override { return false; }
        void prepareAhead (int blocksBeforeFrame) noexcept override;

    private:
        const DfLibrary* library = nullptr;
        DFState* state = nullptr;
        bool stateUsed = false;
        PassThroughDelay passThrough;
        std::array<float, frameLength> output {};
    };
}
