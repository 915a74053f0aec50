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

        // One file: IN OUT, as inputPaths[0] and outputPath. Several: files
        // and folders in inputPaths and listPath, written into outputFolder.
        std::vector<std::string> inputPaths;
        std::string outputPath;
        std::string listPath;         // a text file of input paths, one a line
        std::string outputFolder;
        int jobs = 0;                 // worker threads; 0: one per core

        bool rendersIntoFolder() const { return ! outputFolder.empty(); }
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
