#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace brevonix::render
{
    /** Which of the file's channels go through the plug-in. */
    struct ChannelRange
    {
        int first = 0;
        int count = 1;            // 1 or 2: the plug-in's layout
        bool keepOthers = false;  // pass the file's further channels through
    };

    enum class StreamOutcome { done, readFailed, writeFailed };

    /** Streams the reader's channels through a prepared plug-in block by
        block, then zeros until the delayed tail is out, and hands each
        rendered block to `write` with the latency removed: the output lines
        up with the input sample for sample and has its length. `progress`
        gets the number of output frames after each block. Memory does not
        grow with the file. */
    StreamOutcome streamThroughPlugin (juce::AudioFormatReader& reader, juce::AudioPluginInstance& plugin,
                                       int latency, ChannelRange channels, int blockSize,
                                       const std::function<bool (const juce::AudioBuffer<float>&, int)>& write,
                                       const std::function<void (int)>& progress, double& processingSeconds);
}
