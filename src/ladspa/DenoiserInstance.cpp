/*
 * Wraps one mono denoiser for a host. The constructor prepares the frame stream at the host's rate
 * and, only when that rate is usable, asks the engine for a library state, recording why none was
 * built. activate resets a used state in place and prepares the stream again. run copies the input
 * into the output and lets the stream denoise it there, in pieces. The latency is read from the
 * stream after every prepare, so it follows whatever the stream reports for the current rate.
 */
#include "ladspa/DenoiserInstance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined (__SSE__)
 #include <xmmintrin.h>
#endif

namespace brevonix::ladspa
{
    namespace
    {
        /** Flushes denormals while it lives, as the plug-in's audio callback
            does: near-silent input must not slow the network down. */
        class DenormalsOff
        {
        public:
           #if defined (__SSE__)
            // The caller's control register is kept whole and only ORed with the two flags, so the
            // destructor puts back exactly what was there.
            DenormalsOff() noexcept : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040); }   // FTZ | DAZ
            ~DenormalsOff() { _mm_setcsr (saved); }

        private:
            unsigned int saved;
           #endif
        };

        // Maps a percent control to 0..1: 150 gives 1.0, -5 gives 0.0, and NaN with fallback 85
        // gives 0.85.
        float percentToUnit (float value, float fallback) noexcept
        {
            if (! std::isfinite (value))
                value = fallback;
            return std::clamp (value, 0.0f, 100.0f) / 100.0f;
        }
    }

    DenoiserInstance::DenoiserInstance (double rate, const DfLibrary* boundLibrary, std::string archive)
        : sampleRate (rate), library (boundLibrary), modelArchive (std::move (archive))
    {
        // The stream is prepared first so that isUsableRate answers for this rate; when it says
        // no, no state is tried and whyNoState stays empty.
        stream.prepare (sampleRate, maximumChunk);
        if (stream.isUsableRate())
        {
            switch (engine.createState (library, modelArchive))
            {
                case LibraryFrameEngine::Built::state: break;
                case LibraryFrameEngine::Built::noLibrary: whyNoState = "no DeepFilterNet library"; break;
                case LibraryFrameEngine::Built::noModel: whyNoState = "the model " + modelArchive + " could not be loaded"; break;
                case LibraryFrameEngine::Built::wrongFrameLength: whyNoState = "the library's frames are not 480 samples long"; break;
            }
        }
        // Read whether or not a state was built, since without one the engine passes frames
        // through with the library's own delay.
        latencySamples = stream.latencyFor (0);
    }

    void DenoiserInstance::activate()
    {
        // A host re-activates whenever its graph wakes: the state is kept.
        if (engine.stateWasUsed())
            engine.resetState();
        // Preparing again empties the stream's queues and converters, so audio from before the
        // activation does not come out after it.
        stream.prepare (sampleRate, maximumChunk);
        latencySamples = stream.latencyFor (0);
    }

    void DenoiserInstance::run (const float* input, float* output, unsigned long count,
                                float strengthPercent, float voiceProtectPercent) noexcept
    {
        // An unconnected audio port leaves nothing to read or write.
        if (input == nullptr || output == nullptr)
            return;

        // Lives for the whole call, so every chunk below runs with denormals flushed; the register
        // is restored on return.
        DenormalsOff denormalsOff;
        engine.strength = percentToUnit (strengthPercent, defaultStrength);
        engine.voiceProtect = percentToUnit (voiceProtectPercent, defaultVoiceProtect);

        // For example, count 2500 is handed over as 1024, 1024 and 452 samples.
        for (unsigned long done = 0; done < count;)
        {
            const int n = (int) std::min<unsigned long> (maximumChunk, count - done);
            float* chunk = output + done;
            // memmove, not memcpy, because the host may pass overlapping buffers; the copy is
            // skipped when input and output are the same buffer, and the stream then works in
            // place on the output.
            if (chunk != input + done)
                std::memmove (chunk, input + done, (size_t) n * sizeof (float));
            float* channels[] = { chunk, nullptr };
            stream.process (channels, 1, n);
            done += (unsigned long) n;
        }
    }
}
