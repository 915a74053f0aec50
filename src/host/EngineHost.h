#pragma once

#include <atomic>
#include <string>

namespace brevonix
{
    /** Owns both denoising paths and decides, frame by frame, which one runs.
        (The engines themselves are not built yet: frames pass unchanged.) */
    class EngineHost
    {
    public:
        EngineHost();
        ~EngineHost();

        EngineHost (const EngineHost&) = delete;
        EngineHost& operator= (const EngineHost&) = delete;

        /** STRENGTH / 100 and VOICE PROTECT / 100, written by the audio thread before every block. */
        float strength = 0.75f;
        float voiceProtect = 0.85f;

        bool bindLibrary (const std::string& path);
        bool isLibraryBound() const noexcept;

        bool installInitialSet (int slot, const std::string& path);
        bool hasLiveSet() const noexcept;

        void prepare (double sampleRate, int blockSize, int channels);
        bool isPrepared() const noexcept { return prepared; }

        /** Processes `channels` frames of `samples` samples in place (audio thread). */
        void processFrames (float* const* channelData, int channels, int samples) noexcept;

        void requestModel (int slot);
        bool isSwitching() const noexcept;

        void setModelPath (int slot, const std::string& path);
        const std::string& getModelPath (int slot) const;

        bool createEngines (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath);

        void shutdown();

        /** Both channel engines of the streaming-model path are built. */
        bool streamingReady = false;
        /** Run the streaming-model path (written on the message thread, read at the next block). */
        std::atomic<bool> useStreamingModels { false };
        /** Reset the streaming engines before the next frame (taken with an exchange on the audio thread). */
        std::atomic<bool> streamingResetPending { false };

    private:
        std::string modelPaths[3];
        bool prepared = false;
        int numChannels = 1;
    };
}
