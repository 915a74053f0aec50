#pragma once

#include "RenderOptions.h"

#include <functional>
#include <string>

namespace brevonix::render
{
    struct RenderSummary
    {
        double durationSeconds = 0;
        double processingSeconds = 0;
        int latencySamples = 0;
        int channels = 0;
        double sampleRate = 0;
    };

    /** Renders options.inputPath through the plug-in into options.outputPath.
        Returns an empty string on success, else a one-line error; on error no
        output file is left behind and the input is never touched. */
    std::string renderFile (const RenderOptions& options, RenderSummary& summary,
                            const std::function<void (double)>& progress);

    /** The bundle used when no --plugin is given: BREVONIX.vst3 beside the executable. */
    std::string defaultPluginPath();
}
