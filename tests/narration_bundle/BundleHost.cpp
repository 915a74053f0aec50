/*
 * Test helpers that host the built VST3 bundle through the framework's plugin hosting. They find
 * the bundle and the render tool, load a prepared stereo instance, set or read parameters by name,
 * push a mono signal through in blocks, read reference audio and score the result by SI-SDR. Tests
 * load first, then set parameters and pump messages so that asynchronous updates land before audio
 * runs.
 */
#include "BundleHost.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace brevonix::narration
{
    juce::File builtBundle()
    {
        // Another build's bundle can be checked by naming it in the environment.
        const auto overridden = juce::SystemStats::getEnvironmentVariable ("BREVONIX_TEST_BUNDLE", {});
        // An unset or empty variable falls back to the path compiled in as BREVONIX_TEST_BUNDLE.
        return juce::File (overridden.isNotEmpty() ? overridden : juce::String (BREVONIX_TEST_BUNDLE));
    }

    juce::File renderTool()
    {
        const auto overridden = juce::SystemStats::getEnvironmentVariable ("BREVONIX_RENDER", {});
        return juce::File (overridden.isNotEmpty() ? overridden : juce::String (BREVONIX_RENDER));
    }

    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, bundle.getFullPathName());
        // Zero or several effect types in one bundle yield null rather than a choice between them.
        if (found.size() != 1)
            return nullptr;

        juce::String error;
        auto instance = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
        if (instance == nullptr)
            return nullptr;
        instance->setPlayConfigDetails (2, 2, sampleRate, blockSize);
        instance->prepareToPlay (sampleRate, blockSize);
        return instance;
    }

    static juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& processor, const juce::String& name)
    {
        // The first parameter whose name, compared up to 128 characters, matches exactly is
        // returned, and null if none matches.
        for (auto* parameter : processor.getParameters())
            if (parameter->getName (128) == name)
                return parameter;
        return nullptr;
    }

    bool setParameter (juce::AudioProcessor& processor, const juce::String& name, float plainValue)
    {
        auto* parameter = parameterNamed (processor, name);
        if (parameter == nullptr)
            return false;
        // Mode takes its normalised value as given, while every other parameter is treated as a
        // percentage, so Strength 100 becomes 1.0 and 50 becomes 0.5.
        const float normalised = name == "Mode" ? plainValue : plainValue / 100.0f;
        parameter->setValueNotifyingHost (normalised);
        return true;
    }

    juce::String parameterText (juce::AudioProcessor& processor, const juce::String& name)
    {
        auto* parameter = parameterNamed (processor, name);
        return parameter != nullptr ? parameter->getCurrentValueAsText() : juce::String();
    }

    std::vector<float> processMono (juce::AudioProcessor& processor, const std::vector<float>& input, int blockSize)
    {
        std::vector<float> output;
        output.reserve (input.size());
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        for (size_t start = 0; start < input.size(); start += (size_t) blockSize)
        {
            // The last block may be short: 1000 samples at 512 run as blocks of 512 and 488.
            const int n = (int) std::min<size_t> ((size_t) blockSize, input.size() - start);
            // The allocation for blockSize is kept and only the visible size shrinks for a short
            // last block.
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                buffer.copyFrom (c, 0, input.data() + start, n);
            processor.processBlock (buffer, midi);
            // Channel 1 receives the same input, but only channel 0's output is kept.
            output.insert (output.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }
        return output;
    }

    void pumpMessages (int milliseconds)
    {
        // Blocks the caller for the given time while queued messages are dispatched.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    std::vector<float> readAudio (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
        // Only the first channel is returned, and any further channels are dropped.
        return std::vector<float> (buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples());
    }

    // The reference is scaled by alpha, the least-squares gain onto the estimate, and the scaled
    // reference's energy is compared in dB with the residual's. Only the overlapping prefix
    // counts, and the 1e-20 floors keep silence from dividing by zero. For example, an estimate of
    // exactly twice the reference gives alpha 2 and zero error, so the result is very large.
    double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate)
    {
        const size_t n = std::min (reference.size(), estimate.size());
        double dot = 0.0, energy = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            dot += (double) reference[i] * estimate[i];
            energy += (double) reference[i] * reference[i];
        }
        const double alpha = dot / std::max (energy, 1e-20);
        double target = 0.0, error = 0.0;
        for (size_t i = 0; i < n; ++i)
        {
            const double s = alpha * reference[i];
            target += s * s;
            error += (s - estimate[i]) * (s - estimate[i]);
        }
        return 10.0 * std::log10 (std::max (target, 1e-20) / std::max (error, 1e-20));
    }
}
