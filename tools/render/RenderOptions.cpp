/*
 * Turns the command-line arguments into RenderOptions or an error message. Options are read left
 * to right, and each option's value is taken from the next argument. Positional arguments are
 * collected and then checked against the mode: with an output folder, any number of inputs or a
 * list file; otherwise exactly one input and one output. The first problem found stops parsing
 * with its message, and a help flag stops it at once.
 */
#include "RenderOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace brevonix::render
{
    const char* usage()
    {
        return "usage: brevonix-render [--mode narration|vocal] [--strength 0..100] [--voice-protect 0..100]\n"
               "                       [--bypass] [--block N] [--plugin PATH] [--jobs N] IN OUT\n"
               "       brevonix-render [options] --out-dir DIR [--list FILE] [IN|FOLDER]...";
    }

    static bool parseNumber (const std::string& text, double& value)
    {
        // Empty text is rejected first, because strtod would return 0 with end at the terminator
        // and the text would pass as a number.
        if (text.empty())
            return false;
        errno = 0;
        char* end = nullptr;
        value = std::strtod (text.c_str(), &end);
        // The whole text must be consumed, in range and finite: "12abc" stops at 'a' and fails,
        // "inf" and "nan" are refused, and "1e2" reads as 100.
        return errno == 0 && end != nullptr && *end == '\0' && std::isfinite (value);
    }

    ParseResult parseArguments (const std::vector<std::string>& args)
    {
        ParseResult result;
        RenderOptions options;
        std::vector<std::string> positional;

        // Returns a copy of result with the message set, so each failing branch can return fail
        // (...) directly.
        auto fail = [&result] (std::string message) {
            result.error = std::move (message);
            return result;
        };

        for (size_t i = 0; i < args.size(); ++i)
        {
            const std::string& arg = args[i];
            // Takes the following argument as the option's value and advances i past it; returns
            // false when the option is the last argument.
            auto value = [&] (std::string& out) {
                if (i + 1 >= args.size())
                    return false;
                out = args[++i];
                return true;
            };

            if (arg == "-h" || arg == "--help")
            {
                // Returns at once, so arguments after the help flag are not checked.
                result.helpRequested = true;
                return result;
            }

            std::string text;
            if (arg == "--mode")
            {
                if (! value (text))
                    return fail ("--mode needs a value (narration or vocal)");
                // narration is mode 0 and vocal is mode 1.
                if (text == "narration")
                    options.mode = 0;
                else if (text == "vocal")
                    options.mode = 1;
                else
                    return fail ("unknown mode '" + text + "' (narration or vocal)");
            }
            else if (arg == "--strength" || arg == "--voice-protect")
            {
                double number = 0;
                if (! value (text) || ! parseNumber (text, number))
                    return fail (arg + " needs a number from 0 to 100");
                // Both ends are allowed. A value starting with '-' is taken as the number here, so
                // "--strength -5" reports out of range rather than an unknown option.
                if (number < 0.0 || number > 100.0)
                    return fail (arg + " " + text + " is out of range (0 to 100)");
                (arg == "--strength" ? options.strength : options.voiceProtect) = (float) number;
            }
            else if (arg == "--bypass")
            {
                options.bypass = true;
            }
            else if (arg == "--block")
            {
                double number = 0;
                // The floor test rejects fractions but accepts "512.0" as 512 and "5e2" as 500.
                if (! value (text) || ! parseNumber (text, number) || number != std::floor (number))
                    return fail ("--block needs a whole number of samples");
                if (number < 1 || number > 65536)
                    return fail ("--block " + text + " is out of range (1 to 65536)");
                options.blockSize = (int) number;
            }
            else if (arg == "--plugin")
            {
                // An empty path is refused as if the value were missing.
                if (! value (text) || text.empty())
                    return fail ("--plugin needs a path to a .vst3 bundle");
                options.pluginPath = text;
            }
            else if (arg == "--jobs")
            {
                double number = 0;
                if (! value (text) || ! parseNumber (text, number) || number != std::floor (number))
                    return fail ("--jobs needs a whole number of worker threads");
                if (number < 1 || number > 1024)
                    return fail ("--jobs " + text + " is out of range (1 to 1024)");
                options.jobs = (int) number;
            }
            else if (arg == "--out-dir" || arg == "--list")
            {
                if (! value (text) || text.empty())
                    return fail (arg == "--list" ? "--list needs a file of input paths, one a line"
                                                 : "--out-dir needs a folder for the rendered files");
                (arg == "--list" ? options.listPath : options.outputFolder) = text;
            }
            else if (arg.size() > 1 && arg[0] == '-')
            {
                return fail ("unknown option '" + arg + "'");
            }
            else
            {
                positional.push_back (arg);
            }
        }

        // Folder mode takes every positional argument as an input, file or folder.
        if (options.rendersIntoFolder())
        {
            if (positional.empty() && options.listPath.empty())
                return fail ("--out-dir needs input files, folders or --list FILE");
            options.inputPaths = positional;
        }
        else
        {
            if (! options.listPath.empty())
                return fail ("--list needs an output folder (--out-dir DIR)");
            // More than two positionals get the hint about --out-dir before the general count
            // check.
            if (positional.size() > 2)
                return fail ("several inputs need an output folder (--out-dir DIR)");
            if (positional.size() != 2)
                return fail ("expected an input and an output file (or --out-dir DIR for several inputs)");
            options.inputPaths = { positional[0] };
            options.outputPath = positional[1];
        }
        // Options reach the result only once all checks pass; a repeated option keeps its last
        // value.
        result.options = options;
        return result;
    }
}
