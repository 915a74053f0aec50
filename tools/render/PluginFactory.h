#pragma once

#include "RenderOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>

namespace brevonix::render
{
    /** A plug-in instance that is released and deleted on the message thread. */
    class PluginHandle
    {
    public:
        PluginHandle() = default;
        PluginHandle (const PluginHandle&) = delete;
        PluginHandle& operator= (const PluginHandle&) = delete;
        ~PluginHandle();

        juce::AudioPluginInstance* get() const noexcept { return plugin.get(); }
        int latencySamples() const noexcept { return latency; }
        void reset();

    private:
        friend class PluginFactory;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
        int latency = 0;
    };

    /** Makes instances of the bundle, set up and prepared for a render; any
        thread may ask, the work happens on the message thread. */
    class PluginFactory
    {
    public:
        /** Deletes the idle instance: on the message thread, once no more messages are dispatched. */
        ~PluginFactory();

        /** Reads the bundle's description; returns an error, or empty. */
        std::string load (const juce::File& bundle);

        /** A new instance for `channels` (1 or 2) at sampleRate with the
            options' settings, prepared; returns an error, or empty. */
        std::string create (const RenderOptions& options, double sampleRate, int channels, PluginHandle& handle);

    private:
        juce::VST3PluginFormat format;
        juce::PluginDescription description;

        // The framework's VST3 host shares one run loop among its instances
        // and deletes it with the last one, while a call for one of its file
        // descriptors may still be queued; the message thread keeps
        // dispatching between files, so an idle instance keeps it alive.
        std::unique_ptr<juce::AudioPluginInstance> runLoopKeeper;
    };
}
