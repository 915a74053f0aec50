// The LADSPA entry point: one mono denoiser with two knobs and the
// conventional "latency" output port. No exception leaves a callback.
#include "ladspa/DenoiserInstance.h"
#include "ladspa/ModuleLibrary.h"

#include <ladspa.h>

#include <array>
#include <new>

namespace brevonix::ladspa
{
    namespace
    {
        // Port indices as the host uses them in connectPort; the array entries below follow this
        // order, and portCount sizes them.
        enum Port : unsigned long
        {
            inputPort,
            outputPort,
            strengthPort,
            voiceProtectPort,
            latencyPort,
            portCount
        };

        const LADSPA_PortDescriptor portDescriptors[portCount] = {
            LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO,
            LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO,
            LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
            LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
            LADSPA_PORT_OUTPUT | LADSPA_PORT_CONTROL,
        };

        const char* const portNames[portCount] = { "Input", "Output", "Strength", "Voice Protect", "latency" };

        // LADSPA can only name a default at 0, 25, 50, 75 or 100 % of a range:
        // STRENGTH's 75 is exact, VOICE PROTECT's 85 is not expressible, so
        // hosts show 75 there; brevonix-mic always sets both explicitly.
        constexpr LADSPA_PortRangeHintDescriptor knob = LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_HIGH;
        // The audio ports carry no hints; the latency output is marked integer because it reports
        // whole samples.
        const LADSPA_PortRangeHint portHints[portCount] = {
            { 0, 0.0f, 0.0f },
            { 0, 0.0f, 0.0f },
            { knob, 0.0f, 100.0f },
            { knob, 0.0f, 100.0f },
            { LADSPA_HINT_INTEGER, 0.0f, 0.0f },
        };

        // One plug-in instance: the denoiser plus the host's port locations, which stay null until
        // connectPort sets them.
        struct Instance
        {
            // A missing library is reported ahead of the denoiser's own problem; an empty problem
            // (a state was built, or the rate cannot be served) reports nothing. reportNoDenoiser
            // prints at most once per process.
            Instance (unsigned long sampleRate)
                : denoiser ((double) sampleRate, moduleLibrary(), moduleModelArchive())
            {
                if (moduleLibrary() == nullptr)
                    reportNoDenoiser ("the DeepFilterNet library " + moduleLibraryPath() + " is missing or incomplete");
                else if (! denoiser.problem().empty())
                    reportNoDenoiser (denoiser.problem());
            }

            // Called from connectPort, activate and run, so the latency port holds the current
            // value before and after every run.
            void publishLatency() noexcept
            {
                if (ports[latencyPort] != nullptr)
                    *ports[latencyPort] = (LADSPA_Data) denoiser.latency();
            }

            // An unconnected control counts as its default.
            float control (Port port, float fallback) const noexcept
            {
                return ports[port] != nullptr ? *ports[port] : fallback;
            }

            DenoiserInstance denoiser;
            std::array<LADSPA_Data*, portCount> ports {};
        };

        // Any exception from building the instance becomes a null handle, which every other
        // callback checks for.
        LADSPA_Handle instantiate (const LADSPA_Descriptor*, unsigned long sampleRate)
        {
            try
            {
                return new Instance (sampleRate);
            }
            catch (...)
            {
                return nullptr;
            }
        }

        void connectPort (LADSPA_Handle handle, unsigned long port, LADSPA_Data* location)
        {
            auto* instance = static_cast<Instance*> (handle);
            // An index past the last port is ignored rather than written out of range.
            if (instance == nullptr || port >= portCount)
                return;
            instance->ports[port] = location;
            // Writes the latency at once so that a host reading it before the first run gets the
            // real value.
            if (port == latencyPort)
                instance->publishLatency();
        }

        void activate (LADSPA_Handle handle)
        {
            auto* instance = static_cast<Instance*> (handle);
            if (instance == nullptr)
                return;
            // A failed activate is swallowed; the latency is still published afterwards.
            try
            {
                instance->denoiser.activate();
            }
            catch (...)
            {
                // Out of memory: the instance keeps its earlier buffers.
            }
            instance->publishLatency();
        }

        void run (LADSPA_Handle handle, unsigned long sampleCount)
        {
            auto* instance = static_cast<Instance*> (handle);
            if (instance == nullptr)
                return;
            // Controls are read on every run, so knob changes take effect from the next block;
            // null audio ports are handled inside DenoiserInstance::run.
            instance->denoiser.run (instance->ports[inputPort], instance->ports[outputPort], sampleCount,
                                    instance->control (strengthPort, DenoiserInstance::defaultStrength),
                                    instance->control (voiceProtectPort, DenoiserInstance::defaultVoiceProtect));
            instance->publishLatency();
        }

        void cleanup (LADSPA_Handle handle)
        {
            // Deleting a null handle does nothing.
            delete static_cast<Instance*> (handle);
        }

        // Fields in the order the LADSPA descriptor struct declares them; the callbacks left null
        // are optional there.
        const LADSPA_Descriptor descriptor = {
            0x42'5601,                        // UniqueID ("BV" 01; hosts assume IDs below 0x1000000)
            "brevonix_mono",                  // Label
            0,                                // Properties: no hard real-time promise (the network may allocate)
            "BREVONIX Voice Denoiser (mono)", // Name
            "Ardenfell",                      // Maker
            "GNU AGPL v3",                    // Copyright
            portCount,
            portDescriptors,
            portNames,
            portHints,
            nullptr,                          // ImplementationData
            instantiate,
            connectPort,
            activate,
            run,
            nullptr,                          // run_adding
            nullptr,                          // set_run_adding_gain
            nullptr,                          // deactivate
            cleanup,
        };
    }
}

extern "C" __attribute__ ((visibility ("default"))) const LADSPA_Descriptor* ladspa_descriptor (unsigned long index)
{
    // Only index 0 has a plug-in; null for any other index ends the host's enumeration.
    return index == 0 ? &brevonix::ladspa::descriptor : nullptr;
}
