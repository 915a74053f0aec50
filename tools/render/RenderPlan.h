#pragma once

#include "RenderOptions.h"

#include <string>
#include <vector>

namespace brevonix::render
{
    struct RenderItem
    {
        std::string inputPath;
        std::string outputPath;
    };

    struct RenderPlan
    {
        std::vector<RenderItem> items;
        std::string error;            // set when the command is refused as a whole
    };

    /** What to render: IN to OUT, or every input (files, the audio files in
        folders, the lines of the list file) to OUT_DIR/NAME.wav. Refuses two
        inputs with one output and an output that would overwrite an input;
        creates the output folder. An input that is missing or not audio is
        kept: it fails on its own, the others render. */
    RenderPlan planRenders (const RenderOptions& options);
}
