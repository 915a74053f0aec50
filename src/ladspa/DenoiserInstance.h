#pragma once

#include "host/FrameStream.h"
#include "ladspa/LibraryFrameEngine.h"

#include <string>

namespace brevonix::ladspa
{
    /** One mono denoiser at the host's rate: the plug-in's frame stream over
        one library state. Everything is built in the constructor and in
        activate; run allocates nothing, takes no lock and reads no file. */
    class DenoiserInstance
    {
    public:
        static constexpr float defaultStrength = 75.0f;
        static constexpr float defaultVoiceProtect = 85.0f;
        /** Longest stretch handed to the stream at once; longer runs go in pieces. */
        static constexpr int maximumChunk = 1024;

        /** library may be null (the audio then passes through with the same delay). */
        DenoiserInstance (double sampleRate, const DfLibrary* library, std::string modelArchive);

        /** Starts afresh: a state that has processed audio is reset in place
            (nothing is loaded again), and the queues and converters are emptied. */
        void activate();

        /** Denoises count samples; input and output may be the same buffer.
            The controls are in percent; values outside 0..100 are clamped
            and values that are not numbers count as the defaults. */
        void run (const float* input, float* output, unsigned long count,
                  float strengthPercent, float voiceProtectPercent) noexcept;

        /** Delay from input to output in samples at the host's rate; 0 when
            the rate cannot be served and the audio passes unchanged. */
        int latency() const noexcept { return latencySamples; }

        bool isDenoising() const noexcept { return engine.hasState(); }

        /** Why there is no state (empty when there is one, or when the rate
            cannot be served and none was tried). */
        const std::string& problem() const noexcept { return whyNoState; }

    private:
        double sampleRate;
        const DfLibrary* library;
        std::string modelArchive;
        LibraryFrameEngine engine;
        FrameStream stream { engine };
        int latencySamples = 0;
        std::string whyNoState;
    };
}
