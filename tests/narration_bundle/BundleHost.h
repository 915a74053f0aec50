#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

// Loads a BREVONIX bundle through the framework's VST3 hosting and runs audio
// through it block by block, as a DAW does.
namespace brevonix::narration
{
    /** The bundle the build made (or the one named by BREVONIX_TEST_BUNDLE). */
    juce::File builtBundle();

    /** brevonix-render of this build (or the one named by BREVONIX_RENDER). */
    juce::File renderTool();

    /** A fresh instance of the bundle's effect, stereo in and out, prepared at the given rate. */
    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize);

    /** Sets a parameter by its host-visible name to a plain value (0 … 100, or the mode index). */
    bool setParameter (juce::AudioProcessor&, const juce::String& name, float plainValue);

    /** The current text of a parameter, by name. */
    juce::String parameterText (juce::AudioProcessor&, const juce::String& name);

    /** The same mono signal on both channels, processed in blocks; returns channel 0. */
    std::vector<float> processMono (juce::AudioProcessor&, const std::vector<float>& input, int blockSize);

    /** Lets queued messages (asynchronous updates) run. */
    void pumpMessages (int milliseconds);

    /** Samples of a mono audio file (any format the framework reads); empty on failure. */
    std::vector<float> readAudio (const juce::File&);

    double siSdr (const std::vector<float>& reference, const std::vector<float>& estimate);
}
