#pragma once

#include "host/DfLibrary.h"
#include "host/FrameEngine.h"
#include "host/DfStateSet.h"
#include "host/PassThroughDelay.h"
#include "pipeline/StreamingEngines.h"
#include "platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevonix
{
    /** Owns both denoising paths and decides, frame by frame, which one runs. */
    class EngineHost : public FrameEngine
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

        void prepare (double sampleRate, int blockSize, int channels) override;
        bool isPrepared() const noexcept { return prepared; }

        /** Processes `channels` frames of `samples` samples in place (audio thread). */
        void processFrames (float* const* channelData, int channels, int samples) noexcept override;

        /** The library path's states do ahead what their next frame allows
            (a library that offers it; audio thread). */
        void prepareAhead (int blocksBeforeFrame) noexcept override;

        void requestModel (int slot);
        /** Switches to the streaming-model path (message thread): its engines are reset
            at the next frame, and the library path's outstanding request is dropped
            and whatever it no longer needs is freed on the loader thread. */
        void enterStreamingPath();
        /** A switch is under way on the path that runs: the streaming engines' reset
            has not happened yet, or a library set is requested, pending or fading in. */
        bool isSwitching() const noexcept;

        /** Model paths are set on the preparing thread and read by requests
            on the message thread, so they are kept under the loader's lock. */
        void setModelPath (int slot, const std::string& path);
        std::string getModelPath (int slot) const;

        bool createEngines (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath);

        void shutdown();

        /** Delay of the library path at 48 kHz; frames it cannot process leave with the same delay. */
        static constexpr int libraryDelaySamples = 1440;
        /** Frames of the old set's output while a new set warms up, then frames of the crossfade. */
        static constexpr int warmUpFrames = 4;
        static constexpr int crossfadeFrames = 4;

        /** The slot asked for and not yet taken over, or -1. */
        int requestedModelIndex() const noexcept;
        /** A built set waits for the audio thread to take it over. */
        bool hasPendingSet() const noexcept { return pendingSet.load() != nullptr; }

        /** Both channel engines of the streaming-model path are built. Set on
            the preparing thread, read on the message and audio threads. */
        std::atomic<bool> streamingReady { false };
        bool hasStreamingPath() const noexcept override { return streamingReady.load (std::memory_order_acquire); }
        /** Run the streaming-model path (written on the message thread, read at the next block). */
        std::atomic<bool> useStreamingModels { false };
        /** Reset the streaming engines before the next frame (taken with an exchange on the audio thread). */
        std::atomic<bool> streamingResetPending { false };

        /** Resets the streaming engines now, on the preparing thread while no
            audio runs, so nothing waits for the first block (the editor would
            show a switch until then). */
        void resetStreamingNow() noexcept;

        /** Starts both paths afresh, as a new host would (only while no audio
            runs; takes no lock and allocates nothing): a set waiting or
            fading in becomes the only one at once, the library states start
            a new stream, the streaming engines are reset and the delay for
            unprocessed audio is cleared. False when the library cannot reset
            its states in place: the caller, where it may allocate, installs a
            new set instead. */
        bool startAfresh() noexcept;
        /** The streaming-model path's engines (tests reach them to observe or stand in). */
        pipeline::StreamingEngines& streaming() noexcept { return streamingEngines; }

    private:
        // ---- streaming-model path
        void processStreamingFrames (float* const* channelData, int channels, int samples) noexcept;
        pipeline::StreamingEngines streamingEngines;
        // The streaming path ran since the library path last did (audio thread only).
        bool streamingRanLast = false;

        // ---- library path
        DfStateSet* createStateSet (int slot, const std::string& path, float attenuationLimit);
        void freeStateSet (DfStateSet* set) noexcept;
        void pushRetired (DfStateSet* set) noexcept;
        void retire (DfStateSet* set) noexcept;
        void drainRetired() noexcept;
        void pushLibraryParameters (DfStateSet& set, int channels) noexcept;
        void processLibraryFrames (float* const* channelData, int channels, int samples) noexcept;
        void restartLibraryStream() noexcept;
        void passThroughDelayed (float* const* channelData, int channels, int offset, int samples) noexcept;
        void takeOverPendingSet() noexcept;
        void processStates (DFState* const* states, const float* const* inputs, float* const* outputs, int count) noexcept;
        void processLibraryFrame (DfStateSet& live, float* const* channelData, int channels, int offset, int frameLength) noexcept;
        void crossfadeLibraryFrame (DfStateSet& live, DfStateSet& retiring, float* const* channelData,
                                    int channels, int offset, int frameLength) noexcept;
        void loaderLoop() noexcept;
        bool takeLoaderWork (int& slot, std::uint64_t& ticket, std::string& path, bool& build, bool& tidy) noexcept;
        void clearRequestIf (std::uint64_t ticket) noexcept;
        bool hasOutstandingRequest() const noexcept;
        void freeStalePendingSet() noexcept;

        DfLibrary library;

        std::atomic<DfStateSet*> liveSet { nullptr };
        DfStateSet* retiringSet = nullptr;
        std::atomic<DfStateSet*> pendingSet { nullptr };
        std::atomic<DfStateSet*> retiredStack { nullptr };
        std::atomic<int> crossfadePhase { 0 };
        int crossfadeFramesLeft = 0;

        // The outstanding request as (serial << 2) | (slot + 1); low bits 0 when none.
        // Packing the serial lets a take-over or a failed build clear only its own request.
        std::atomic<std::uint64_t> requestTicket { 0 };
        std::uint64_t requestSerial = 0;   // message thread only

        std::thread loaderThread;
        mutable std::mutex loaderMutex;
        // Wakes the loader: for a request, a quit, a tidy, or a set the audio
        // thread has retired (it frees it at once, not at the next request).
        platform::WakeSignal loaderWake;
        int requestSlot = -1;
        std::uint64_t requestSlotTicket = 0;
        std::string requestPath;
        bool requestPending = false;
        bool tidyRequested = false;   // free a pending set nobody asked for, and the retired ones
        bool quitRequested = false;

        // STRENGTH as last seen by the audio thread, for sets built on the loader thread.
        std::atomic<float> strengthForLoader { 0.75f };

        std::vector<float> inputScratch[2], oldOutputScratch[2], newOutputScratch[2], delayedScratch[2];
        PassThroughDelay passThroughDelay;

        std::string modelPaths[3];
        bool prepared = false;
        int numChannels = 1;
    };
}
