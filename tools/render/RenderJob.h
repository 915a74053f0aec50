#pragma once

#include "PluginFactory.h"
#include "RenderOptions.h"
#include "RenderPlan.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brevonix::render
{
    struct RenderSummary
    {
        double durationSeconds = 0;
        double processingSeconds = 0;   // in the plug-in, all channels' instances together
        int latencySamples = 0;
        int channels = 0;
        double sampleRate = 0;
    };

    /** One input file on its way to its output: rendered whole by one worker,
        or split, each channel by its own worker through a mono instance into a
        temporary file, interleaved by whichever channel finishes last. */
    struct FileTask
    {
        RenderItem item;
        juce::File input, output;
        double sampleRate = 0;
        int channels = 0;
        juce::int64 length = 0;
        bool split = false;

        // Made on the message thread: the names come from one shared random generator.
        std::unique_ptr<juce::TemporaryFile> outputTemporary;
        std::array<std::unique_ptr<juce::TemporaryFile>, 2> channelTemporaries;
        std::atomic<int> unitsLeft { 0 };

        std::mutex resultLock;          // the units of a split file finish on different threads
        std::string error;
        RenderSummary summary;

        int units() const { return split ? channels : 1; }
        /** Channel samples the plug-in instances will process. */
        juce::int64 work() const { return error.empty() ? length * juce::jmin (channels, 2) : 0; }
    };

    /** Checks the paths and reads the input's header; sets task.error when
        the file cannot be rendered. On the message thread. */
    void probeInput (FileTask& task);

    /** Only mono and stereo files render the same split as whole. */
    bool canSplit (const FileTask& task);

    /** Decides between whole and split and makes the temporary files. On the
        message thread. */
    void prepareTask (FileTask& task, bool split);

    /** Renders one unit of the task (the whole file, or channel `unit` of a
        split one). Never throws: a failure becomes the task's error. Returns
        true when this was the task's last unit. */
    bool renderUnit (FileTask& task, int unit, const RenderOptions& options, PluginFactory& factory,
                     const std::function<void (int)>& progress) noexcept;

    /** The bundle used when no --plugin is given: BREVONIX.vst3 beside the executable. */
    std::string defaultPluginPath();
}
