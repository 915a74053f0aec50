#pragma once

#include "host/EngineHost.h"
#include "host/StreamAdapter.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace brevonix
{
    class BrevonixProcessor : public juce::AudioProcessor,
                              public juce::AudioProcessorValueTreeState::Listener,
                              private juce::Timer
    {
    public:
        static constexpr int tapCapacity = 8192;

        BrevonixProcessor();
        ~BrevonixProcessor() override;

        const juce::String getName() const override;
        void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
        void releaseResources() override;
        /** Starts afresh as a new instance would, keeping what was prepared
            (no lock, no allocation: hosts call it when they stop processing). */
        void reset() override;
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
        using juce::AudioProcessor::processBlock;
        /** The host's own bypass: the latency-aligned input, faded like BYPASS, with the denoiser kept running. */
        void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
        using juce::AudioProcessor::processBlockBypassed;

        /** The same channels in and out, or mono in and stereo out (the mono
            voice denoised once, on both sides). Anything else, a missing side
            included, is refused. */
        bool isBusesLayoutSupported (const BusesLayout&) const override;
        bool supportsDoublePrecisionProcessing() const override { return false; }
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        bool isMidiEffect() const override { return false; }

        juce::AudioProcessorEditor* createEditor() override;
        bool hasEditor() const override { return true; }

        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override;
        void changeProgramName (int, const juce::String&) override {}

        void getStateInformation (juce::MemoryBlock& destData) override;
        void setStateInformation (const void* data, int sizeInBytes) override;

        void parameterChanged (const juce::String& parameterID, float newValue) override;

        /** Selects a mode from the editor's buttons (0 Narration, 1 Vocal). */
        void setMode (int index);

        juce::AudioProcessorValueTreeState parameters;

        // Sample taps for the editor: channel 0 before and after processing.
        juce::AbstractFifo inputTapFifo { tapCapacity };
        juce::AbstractFifo outputTapFifo { tapCapacity };
        alignas (32) float inputTapBuffer[tapCapacity] {};
        alignas (32) float outputTapBuffer[tapCapacity] {};

        EngineHost engineHost;

        int getCurrentMode() const noexcept { return currentMode.load (std::memory_order_relaxed); }
        const StreamAdapter& getStreamAdapter() const noexcept { return streamAdapter; }
        bool areAssetsPrepared() const noexcept { return assetsPrepared; }

        /** How often the message thread looks for a mode change made on another thread. */
        static constexpr int modePollMilliseconds = 20;

    private:
        void timerCallback() override;
        void updateModeAndLatency();
        void applyModeChangeOffline() noexcept;
        void setReportedLatency (int samples);
        void writeModelAssets();
        void pushToTap (juce::AbstractFifo& fifo, float* storage, const float* samples, int n) noexcept;
        void process (juce::AudioBuffer<float>& buffer, bool hostBypass);

        std::atomic<int> currentMode { 0 };
        std::atomic<int> reportedLatency { 0 };   // mirrors the host-visible latency for the audio thread
        // A mode change made on another thread (host automation on the audio
        // thread), taken up by the message thread's poll: posting a message
        // from there would lock and could allocate.
        std::atomic<bool> modeUpdatePending { false };
        // The mode the engines and the dry signal were last set for. Live, the
        // message thread sets them; in an offline render the audio thread does,
        // at the block the change arrives in, so every export switches at the same place.
        std::atomic<int> appliedMode { 0 };
        // The message thread as last seen by the poll (or the constructor): the
        // framework's own test for it takes a lock.
        std::atomic<juce::Thread::ThreadID> messageThread { nullptr };
        // Each path's latency at the prepared rate, for the mode update on the
        // message thread while the host may be preparing on another.
        std::atomic<int> libraryLatency { StreamAdapter::libraryLatencyBase };
        std::atomic<int> streamingLatency { StreamAdapter::streamingLatencyBase };
        bool assetsPrepared = false;
        StreamAdapter streamAdapter { engineHost };
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> bypassGain;
        std::atomic<bool> hostBypassed { false };   // as of the last block; audio thread, read at prepare

        std::atomic<float>* strengthValue = nullptr;
        std::atomic<float>* voiceProtectValue = nullptr;
        std::atomic<float>* bypassValue = nullptr;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrevonixProcessor)
    };
}
