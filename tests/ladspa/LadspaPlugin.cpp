/*
 * Drives a LADSPA module the way a host does. loadDescriptor opens the module file and takes its
 * first descriptor, and LadspaPlugin instantiates it and owns the buffers its audio ports point
 * at. run and stream copy audio into the input buffer, reconnect every port and call the module's
 * run. Control ports are bound by name to the public strength, voiceProtect and latency fields, so
 * the module reads the first two and writes latency back into the third.
 */
#include "LadspaPlugin.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace brevonix::test
{
    const LADSPA_Descriptor* loadDescriptor (const std::string& modulePath)
    {
        // The handle is never closed, so the returned descriptor stays valid for the process;
        // opening the same path again yields the same loaded module.
        void* module = dlopen (modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
            return nullptr;
        auto entry = reinterpret_cast<LADSPA_Descriptor_Function> (dlsym (module, "ladspa_descriptor"));
        // Only descriptor index 0 is taken.
        return entry != nullptr ? entry (0) : nullptr;
    }

    LadspaPlugin::LadspaPlugin (const LADSPA_Descriptor* d, unsigned long sampleRate) : descriptor (d)
    {
        handle = descriptor->instantiate (descriptor, sampleRate);
        // Gives both buffers at least one sample, so their data pointers are non-null before any
        // connect.
        reserve (1);
    }

    LadspaPlugin::~LadspaPlugin()
    {
        // When instantiate failed, handle stays null and cleanup is skipped.
        if (handle != nullptr)
            descriptor->cleanup (handle);
    }

    void LadspaPlugin::reserve (int samples)
    {
        // Buffers only grow, so after a large reserve no later run of that size or smaller
        // reallocates them.
        if ((int) inputBuffer.size() < samples)
        {
            inputBuffer.resize ((size_t) samples);
            outputBuffer.resize ((size_t) samples);
        }
    }

    void LadspaPlugin::activate()
    {
        if (descriptor->activate != nullptr)
            descriptor->activate (handle);
    }

    std::vector<float> LadspaPlugin::run (const std::vector<float>& input, bool inPlace)
    {
        reserve ((int) input.size());
        std::copy (input.begin(), input.end(), inputBuffer.begin());
        // Ports are connected before every run, as hosts are free to do.
        connect (inPlace);
        descriptor->run (handle, (unsigned long) input.size());
        // When run in place, the module has written its output over inputBuffer.
        const auto& out = inPlace ? inputBuffer : outputBuffer;
        return std::vector<float> (out.begin(), out.begin() + (long) input.size());
    }

    void LadspaPlugin::connect (bool inPlace)
    {
        for (unsigned long p = 0; p < descriptor->PortCount; ++p)
        {
            const auto kind = descriptor->PortDescriptors[p];
            const std::string name = descriptor->PortNames[p];
            LADSPA_Data* location = nullptr;
            if (LADSPA_IS_PORT_AUDIO (kind))
                location = LADSPA_IS_PORT_INPUT (kind) || inPlace ? inputBuffer.data() : outputBuffer.data();
            else if (name == "Strength")
                location = &strength;
            else if (name == "Voice Protect")
                location = &voiceProtect;
            else if (name == "latency")
                location = &latency;
            // Control ports with any other name are connected to null.
            descriptor->connect_port (handle, p, location);
        }
    }

    std::vector<float> LadspaPlugin::stream (const std::vector<float>& input, const std::vector<int>& blockSizes, bool inPlace)
    {
        std::vector<float> output;
        output.reserve (input.size());
        size_t which = 0;
        for (size_t pos = 0; pos < input.size();)
        {
            // Block sizes are cycled and the last block is cut to what remains; for example, {256,
            // 17} over 600 samples runs 256, 17, 256, then 71.
            const size_t n = std::min ((size_t) blockSizes[which++ % blockSizes.size()], input.size() - pos);
            const auto block = run (std::vector<float> (input.begin() + (long) pos, input.begin() + (long) (pos + n)), inPlace);
            output.insert (output.end(), block.begin(), block.end());
            pos += n;
        }
        return output;
    }
}
