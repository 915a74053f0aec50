#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brevonix::render
{
    struct RenderOptions
    {
        int mode = 0;                 // 0 narration, 1 vocal
        float strength = 75.0f;       // 0..100
        float voiceProtect = 85.0f;   // 0..100
        bool bypass = false;
        int blockSize = 512;
        std::string pluginPath;       // empty: the default bundle
        std::string inputPath;
        std::string outputPath;
    };

    struct ParseResult
    {
        std::optional<RenderOptions> options;
        std::string error;            // set when options is empty
        bool helpRequested = false;
    };

    const char* usage();

    /** Parses the command line (without the program name). */
    ParseResult parseArguments (const std::vector<std::string>& args);
}
