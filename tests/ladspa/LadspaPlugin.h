#pragma once

#include <ladspa.h>

#include <string>
#include <vector>

namespace brevonix::test
{
    /** A LADSPA module file loaded as a host loads it (kept for the process). */
    const LADSPA_Descriptor* loadDescriptor (const std::string& modulePath);

    /** One instance, its ports connected to buffers of its own, driven as a host does. */
    class LadspaPlugin
    {
    public:
        LadspaPlugin (const LADSPA_Descriptor* descriptor, unsigned long sampleRate);
        ~LadspaPlugin();

        LadspaPlugin (const LadspaPlugin&) = delete;
        LadspaPlugin& operator= (const LadspaPlugin&) = delete;

        bool isValid() const noexcept { return handle != nullptr; }

        void activate();
        /** Runs one block; input and output share one buffer when inPlace. */
        std::vector<float> run (const std::vector<float>& input, bool inPlace = false);
        /** A whole signal in blocks of the given sizes (cycled). */
        std::vector<float> stream (const std::vector<float>& input, const std::vector<int>& blockSizes, bool inPlace = false);

        float strength = 75.0f;
        float voiceProtect = 85.0f;
        float latency = -1.0f;

        /** For runs that must allocate nothing on the test's side: buffers of
            at least `samples`, the ports connected once, then runBuffered. */
        void reserve (int samples);
        void connect (bool inPlace);
        float* inputData() noexcept { return inputBuffer.data(); }
        void runBuffered (unsigned long samples) { descriptor->run (handle, samples); }

    private:
        const LADSPA_Descriptor* descriptor;
        LADSPA_Handle handle = nullptr;
        std::vector<float> inputBuffer, outputBuffer;
    };
}
