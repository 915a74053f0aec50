/*
 * Turns the parsed options into input/output pairs. With no output folder it passes IN and OUT
 * through unchecked. Otherwise it expands folders and the list file into inputs and maps each to
 * OUT_DIR/NAME.wav. It compares every input and planned output by a link-resolved, case-folded key
 * to catch collisions. It creates the folder only after every check passes. Any refusal returns an
 * empty item list with an error message.
 */
#include "RenderPlan.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <filesystem>
#include <map>

namespace brevonix::render
{
    namespace
    {
        // Relative paths are taken against the current working directory at the time of the call.
        juce::File resolve (const std::string& path)
        {
            return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (path));
        }

        /** The key two paths share when they name one file on this system
            (links resolved, UTF-8 on every system). */
        juce::String identity (const juce::File& file)
        {
            std::error_code ec;
            // weakly_canonical resolves links on the part of the path that exists and normalises
            // the rest, so outputs that do not exist yet still compare with inputs.
            const auto canonical = std::filesystem::weakly_canonical (std::filesystem::u8path (file.getFullPathName().toStdString()), ec);
            // When canonicalisation fails, the plain full path is the key.
            const auto path = ec ? file.getFullPathName() : juce::String::fromUTF8 (canonical.u8string().c_str());
            // On case-insensitive systems "Take.wav" and "take.WAV" must share a key, so the key
            // is lower-cased.
            return juce::File::areFileNamesCaseSensitive() ? path : path.toLowerCase();
        }

        /** A folder's audio files (the formats the renderer reads), by name; hidden files are skipped. */
        std::vector<std::string> audioFilesIn (const juce::File& folder)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            // Only the folder's own files are listed, not subfolders.
            auto files = folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::yes);
            // Sorting makes the order of the rendered items repeatable between runs.
            files.sort();
            std::vector<std::string> paths;
            for (const auto& file : files)
                if (! file.isHidden() && ! file.getFileName().startsWithChar ('.')
                    && formats.findFormatForFileExtension (file.getFileExtension()) != nullptr)
                    paths.push_back (file.getFullPathName().toStdString());
            return paths;
        }

        /** The list file's paths: one a line, blank lines and lines starting with # skipped. */
        bool readList (const std::string& listPath, std::vector<std::string>& paths)
        {
            const auto list = resolve (listPath);
            // Only a missing list file refuses the command; an empty one adds nothing.
            if (! list.existsAsFile())
                return false;
            juce::StringArray lines;
            list.readLines (lines);
            for (auto line : lines)
            {
                // This strips the carriage return left by CRLF line endings. Other leading and
                // trailing spaces stay in the path.
                line = line.trimCharactersAtEnd ("\r");
                if (line.trim().isNotEmpty() && ! line.trimStart().startsWithChar ('#'))
                    paths.push_back (line.toStdString());
            }
            return true;
        }
    }

    RenderPlan planRenders (const RenderOptions& options)
    {
        RenderPlan plan;
        if (! options.rendersIntoFolder())
        {
            // front() needs at least one input path in this mode.
            plan.items.push_back ({ options.inputPaths.front(), options.outputPath });
            return plan;
        }

        // Clearing the items means a refused plan never carries the pairs gathered before the
        // refusal.
        auto refuse = [&plan] (std::string message) {
            plan.items.clear();
            plan.error = std::move (message);
            return plan;
        };

        std::vector<std::string> given = options.inputPaths;
        // Entries from the list are appended after the command-line inputs.
        if (! options.listPath.empty() && ! readList (options.listPath, given))
            return refuse ("cannot read the list file: " + options.listPath);

        std::vector<std::string> inputs;
        for (const auto& path : given)
        {
            if (resolve (path).isDirectory())
            {
                const auto found = audioFilesIn (resolve (path));
                inputs.insert (inputs.end(), found.begin(), found.end());
            }
            else
            {
                // A path that is not a folder, including one that does not exist, is kept as
                // given.
                inputs.push_back (path);
            }
        }
        // For example, only empty folders or a list of comments.
        if (inputs.empty())
            return refuse ("no audio files to render");

        const auto folder = resolve (options.outputFolder);
        if (folder.existsAsFile())
            return refuse ("output folder is a file: " + options.outputFolder);

        std::map<juce::String, std::string> inputByIdentity;
        for (const auto& input : inputs)
            inputByIdentity.emplace (identity (resolve (input)), input);

        std::map<juce::String, std::string> inputByOutput;
        for (const auto& input : inputs)
        {
            // The output keeps the input's name but swaps its extension: "in/song.flac" becomes
            // OUT_DIR/song.wav.
            const auto output = folder.getChildFile (resolve (input).getFileNameWithoutExtension() + ".wav");
            const auto key = identity (output);
            const auto outputPath = output.getFullPathName().toStdString();
            // Rendering "OUT_DIR/song.wav" into OUT_DIR would write over itself, so it is refused.
            if (const auto same = inputByIdentity.find (key); same != inputByIdentity.end())
                return refuse ("output would overwrite the input " + same->second + " (choose another --out-dir)");
            // "a/x.wav" and "b/x.mp3", or one input given twice, both map to OUT_DIR/x.wav; the
            // second emplace fails.
            if (const auto [earlier, isNew] = inputByOutput.emplace (key, input); ! isNew)
                return refuse ("two inputs would be written to " + outputPath + ": " + earlier->second + " and " + input);
            plan.items.push_back ({ input, outputPath });
        }

        // Nothing is created on disk until every input has passed the checks above.
        if (! folder.isDirectory() && ! folder.createDirectory())
            return refuse ("cannot create the output folder: " + options.outputFolder);
        return plan;
    }
}
