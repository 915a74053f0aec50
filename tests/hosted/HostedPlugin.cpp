/*
 * Loads the built VST3 bundle through the framework's VST3 hosting for the tests.
 * pluginDescription scans the bundle folder once per process and needs exactly one plug-in type
 * there. createPlugin builds a fresh instance from that description on every call. Either step
 * throws std::runtime_error with the reason when it fails. pumpMessages runs the message loop so
 * that asynchronous updates land, and parameterNamed looks parameters up by their displayed name.
 */
#include "HostedPlugin.h"

#include <stdexcept>

namespace brevonix::hosted
{
    juce::File bundleFolder()
    {
        return juce::File (BREVONIX_TEST_BUNDLE);
    }

    juce::File bundleBinary()
    {
        return bundleFolder().getChildFile ("Contents/x86_64-linux/BREVONIX.so");
    }

    const juce::PluginDescription& pluginDescription()
    {
        // A function-local static, so the lambda runs on the first successful call only; if it
        // throws, the static stays uninitialised and the next call scans again.
        static const juce::PluginDescription description = []
        {
            juce::VST3PluginFormat format;
            juce::OwnedArray<juce::PluginDescription> found;
            format.findAllTypesForFile (found, bundleFolder().getFullPathName());
            // Zero types and several types both throw, naming the folder and the count found.
            if (found.size() != 1)
                throw std::runtime_error ("expected one plug-in in " + bundleFolder().getFullPathName().toStdString()
                                          + ", found " + std::to_string (found.size()));
            return *found[0];
        }();
        return description;
    }

    std::unique_ptr<juce::AudioPluginInstance> createPlugin (double sampleRate, int blockSize)
    {
        juce::VST3PluginFormat format;
        juce::String error;
        auto instance = format.createInstanceFromDescription (pluginDescription(), sampleRate, blockSize, error);
        // createInstanceFromDescription fills error when it returns null, and that text goes into
        // the exception message.
        if (instance == nullptr)
            throw std::runtime_error ("could not load the plug-in: " + error.toStdString());
        return instance;
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    // Linear search in parameter order where the first match wins, so of two parameters with the
    // same name the one at the lower index is returned.
    juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& processor, const juce::String& name)
    {
        for (auto* parameter : processor.getParameters())
            if (parameter->getName (128) == name)
                return parameter;
        return nullptr;
    }
}
