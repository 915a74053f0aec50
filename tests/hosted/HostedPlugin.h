#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Loads the built bundle through the framework's VST3 hosting, as a DAW does.
namespace brevonix::hosted
{
    /** The bundle under test (build folder's BREVONIX.vst3). */
    juce::File bundleFolder();

    /** The module binary inside the bundle. */
    juce::File bundleBinary();

    /** The description of the bundle's one effect, scanned once per process. */
    const juce::PluginDescription& pluginDescription();

    /** A fresh instance, prepared by the host at the given rate and block size. */
    std::unique_ptr<juce::AudioPluginInstance> createPlugin (double sampleRate = 48000.0, int blockSize = 512);

    /** Lets queued messages (asynchronous updates, host notifications) run. */
    void pumpMessages (int milliseconds);

    /** The parameter whose host-visible name is `name`, or null. Throws nothing. */
    juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor&, const juce::String& name);
}
