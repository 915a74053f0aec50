/*
 * Carries each input file from its path checks to a finished output in two phases: probeInput and
 * prepareTask on the message thread, then renderUnit for each unit on a worker. A whole-file unit
 * streams through one instance straight into the output's temporary WAV. A split stereo file runs
 * each channel through its own mono instance into a raw float file, and the unit that finishes
 * last interleaves the two into the output. Errors from any unit land in the task under its lock,
 * with the first one kept, and a failed task drops its temporary files.
 */
#include "RenderJob.h"
#include "OutputWav.h"
#include "PluginStream.h"

#include <filesystem>
#include <new>

namespace brevonix::render
{
    // Returns the executable's sibling bundle if it exists, otherwise the first installed location
    // that is a folder. Failing both, it returns the missing sibling path, so the later load
    // reports that path.
    std::string defaultPluginPath()
    {
        // Beside the program (a build tree, an unpacked archive), else where
        // the installers put the bundle for the user's hosts.
        const auto beside = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("BREVONIX.vst3");
       #if JUCE_WINDOWS
        const juce::File installed[] = {
            juce::File::getSpecialLocation (juce::File::globalApplicationsDirectory).getChildFile ("Common Files/VST3/BREVONIX.vst3")
        };
       #else
        const juce::File installed[] = {
            juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3/BREVONIX.vst3"),
            juce::File ("/usr/local/lib/vst3/BREVONIX.vst3"),
            juce::File ("/usr/lib/vst3/BREVONIX.vst3")
        };
       #endif
        if (! beside.exists())
            for (const auto& bundle : installed)
                if (bundle.isDirectory())
                    return bundle.getFullPathName().toStdString();
        return beside.getFullPathName().toStdString();
    }

    static bool sameFile (const juce::File& a, const juce::File& b)
    {
        // Equal paths short-circuit; otherwise the filesystem decides, which also catches links
        // and differently spelled paths to one file. When either path does not exist, as with a
        // new output, the error code is set and the result is false, without throwing.
        if (a == b)
            return true;
        std::error_code ec;
        return std::filesystem::equivalent (std::filesystem::u8path (a.getFullPathName().toStdString()),
                                            std::filesystem::u8path (b.getFullPathName().toStdString()), ec);
    }

    static std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& input)
    {
        // A fresh manager per call, with the framework's basic formats registered; each unit opens
        // its own reader, so workers do not share one.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (input));
    }

    void probeInput (FileTask& task)
    {
        const auto& item = task.item;
        // Relative paths resolve against the working directory.
        task.input = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (item.inputPath));
        task.output = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (item.outputPath));

        // The checks run in order and only the first failure is recorded; the output need not
        // exist yet, but its folder must.
        if (! task.input.existsAsFile())
            task.error = "input file not found: " + item.inputPath;
        else if (sameFile (task.input, task.output))
            task.error = "output path is the input path: " + item.outputPath;
        else if (task.output.isDirectory())
            task.error = "output path is a folder: " + item.outputPath;
        else if (! task.output.getParentDirectory().isDirectory())
            task.error = "output folder does not exist: " + task.output.getParentDirectory().getFullPathName().toStdString();
        if (! task.error.empty())
            return;

        const auto reader = openReader (task.input);
        if (reader == nullptr)
        {
            // Read access tells an unreadable file apart from one that no registered format
            // accepts.
            task.error = task.input.hasReadAccess() ? "not an audio file (or a format this tool cannot read): " + item.inputPath
                                                    : "cannot read input file: " + item.inputPath;
            return;
        }
        task.sampleRate = reader->sampleRate;
        task.channels = (int) reader->numChannels;
        task.length = (juce::int64) reader->lengthInSamples;
        // A header with no rate, no channels or a negative length is treated as not audio.
        if (task.sampleRate <= 0 || task.channels <= 0 || task.length < 0)
            task.error = "not an audio file: " + item.inputPath;
    }

    bool canSplit (const FileTask& task)
    {
        // Exactly two channels, because a split uses the two channelTemporaries and interleaves
        // exactly two streams.
        return task.error.empty() && task.channels == 2;
    }

    void prepareTask (FileTask& task, bool split)
    {
        task.split = split && canSplit (task);
        // Set after split is decided, since a split stereo file has two units and every other file
        // has one.
        task.unitsLeft = task.units();
        // The summary is filled before the error check, so a failed task still reports what
        // probing found.
        task.summary.durationSeconds = task.sampleRate > 0 ? (double) task.length / task.sampleRate : 0.0;
        task.summary.channels = task.channels;
        task.summary.sampleRate = task.sampleRate;
        if (! task.error.empty())
            return;
        // Temporaries are made only for tasks without an error: the output's one always, the
        // channel ones only when split.
        task.outputTemporary = std::make_unique<juce::TemporaryFile> (task.output, juce::TemporaryFile::useHiddenFile);
        if (task.split)
            for (auto& temporary : task.channelTemporaries)
                temporary = std::make_unique<juce::TemporaryFile> (task.output, juce::TemporaryFile::useHiddenFile);
    }

    namespace
    {
        std::string cannotWrite (const FileTask& task) { return "cannot write output file: " + task.item.outputPath; }
        std::string cannotRead (const FileTask& task)  { return "cannot read the audio of: " + task.item.inputPath; }

        std::string streamOutcomeError (const FileTask& task, StreamOutcome outcome)
        {
            // done maps to an empty string, meaning no error.
            switch (outcome)
            {
                case StreamOutcome::readFailed:  return cannotRead (task);
                case StreamOutcome::writeFailed: return cannotWrite (task);
                case StreamOutcome::done:        break;
            }
            return {};
        }

        // What one unit hands back to renderUnit: its error (empty on success), the time spent
        // inside the plug-in and the instance's latency.
        struct UnitResult
        {
            std::string error;
            double processingSeconds = 0;
            int latency = 0;
        };

        /** The file through one instance of up to two channels, further channels passed through. */
        UnitResult renderWhole (FileTask& task, const RenderOptions& options, PluginFactory& factory,
                                const std::function<void (int)>& progress)
        {
            UnitResult result;
            const auto reader = openReader (task.input);
            if (reader == nullptr)
                return { cannotRead (task) };

            // At most two channels go through the plug-in. With keepOthers, channels 3 and up of a
            // wider file are copied through, aligned with the processed ones, and the output keeps
            // the file's full channel count.
            const int channels = juce::jmin (task.channels, 2);
            PluginHandle plugin;
            if (result.error = factory.create (options, task.sampleRate, channels, plugin); ! result.error.empty())
                return result;
            result.latency = plugin.latencySamples();

            OutputWav output (*task.outputTemporary);
            if (! output.open (task.sampleRate, task.channels))
                return { cannotWrite (task) };

            const auto outcome = streamThroughPlugin (
                *reader, *plugin.get(), result.latency, { 0, channels, true }, options.blockSize,
                [&] (const juce::AudioBuffer<float>& block, int count) { return output.write (block, count); },
                [&] (int frames) { progress (frames * channels); }, result.processingSeconds);
            if (outcome != StreamOutcome::done)
                return { streamOutcomeError (task, outcome) };
            // The instance is released before the output is committed; on the earlier returns, the
            // handle's destructor releases it instead.
            plugin.reset();

            if (! output.commit())
                return { cannotWrite (task) };
            return result;
        }

        /** One channel through its own mono instance, as raw samples into the channel's temporary file. */
        UnitResult renderChannel (FileTask& task, int channel, const RenderOptions& options, PluginFactory& factory,
                                  const std::function<void (int)>& progress)
        {
            UnitResult result;
            const auto reader = openReader (task.input);
            if (reader == nullptr)
                return { cannotRead (task) };

            PluginHandle plugin;
            if (result.error = factory.create (options, task.sampleRate, 1, plugin); ! result.error.empty())
                return result;
            result.latency = plugin.latencySamples();

            // Raw floats in the machine's byte order with no header; interleaveChannels reads them
            // back the same way.
            juce::FileOutputStream samples (task.channelTemporaries[(size_t) channel]->getFile());
            if (! samples.openedOk())
                return { cannotWrite (task) };

            const auto outcome = streamThroughPlugin (
                *reader, *plugin.get(), result.latency, { channel, 1, false }, options.blockSize,
                [&] (const juce::AudioBuffer<float>& block, int count) {
                    return samples.write (block.getReadPointer (0), sizeof (float) * (size_t) count);
                },
                progress, result.processingSeconds);
            if (outcome != StreamOutcome::done)
                return { streamOutcomeError (task, outcome) };
            // Buffered data is flushed before the status is checked, so a failure in writing it is
            // caught here.
            samples.flush();
            if (! samples.getStatus().wasOk())
                return { cannotWrite (task) };
            return result;
        }

        /** Interleaves the channels' temporary files into the output. */
        std::string interleaveChannels (FileTask& task, int blockSize)
        {
            std::array<std::unique_ptr<juce::FileInputStream>, 2> sources;
            for (size_t c = 0; c < sources.size(); ++c)
            {
                // Each channel file holds task.length floats, because streamThroughPlugin writes
                // exactly the input's length.
                sources[c] = std::make_unique<juce::FileInputStream> (task.channelTemporaries[c]->getFile());
                if (! sources[c]->openedOk())
                    return cannotWrite (task);
            }

            OutputWav output (*task.outputTemporary);
            if (! output.open (task.sampleRate, task.channels))
                return cannotWrite (task);

            juce::AudioBuffer<float> block ((int) sources.size(), blockSize);
            for (juce::int64 pos = 0; pos < task.length; pos += blockSize)
            {
                // Same block walk as the render; a short read means a channel file is shorter than
                // task.length, and the task fails.
                const int n = (int) juce::jmin ((juce::int64) blockSize, task.length - pos);
                const auto bytes = (int) sizeof (float) * n;
                for (size_t c = 0; c < sources.size(); ++c)
                    if (sources[c]->read (block.getWritePointer ((int) c), bytes) != bytes)
                        return cannotWrite (task);
                if (! output.write (block, n))
                    return cannotWrite (task);
            }
            for (auto& temporary : task.channelTemporaries)
                temporary.reset();   // deletes the file

            return output.commit() ? std::string() : cannotWrite (task);
        }

        UnitResult renderOneUnit (FileTask& task, int unit, const RenderOptions& options, PluginFactory& factory,
                                  const std::function<void (int)>& progress)
        {
            // Turns any exception into the unit's error text; unit is the channel index for a
            // split task and is ignored otherwise.
            try
            {
                return task.split ? renderChannel (task, unit, options, factory, progress)
                                  : renderWhole (task, options, factory, progress);
            }
            catch (const std::bad_alloc&)
            {
                return { "out of memory" };
            }
            catch (const std::exception& e)
            {
                return { e.what() };
            }
            catch (...)
            {
                return { "unknown error" };
            }
        }
    }

    bool renderUnit (FileTask& task, int unit, const RenderOptions& options, PluginFactory& factory,
                     const std::function<void (int)>& progress) noexcept
    {
        UnitResult result;
        try
        {
            // The outer try catches what the handlers below could throw themselves, such as
            // building a std::string from e.what().
            result = renderOneUnit (task, unit, options, factory, progress);
        }
        catch (...)
        {
            result.error = "out of memory";   // fits the string itself: no allocation
        }

        bool last = false;
        bool interleave = false;
        {
            const std::lock_guard<std::mutex> lock (task.resultLock);
            // The first error wins; a later unit's error is dropped.
            if (task.error.empty() && ! result.error.empty())
                task.error.swap (result.error);   // no allocation: nothing here can throw
            task.summary.processingSeconds += result.processingSeconds;
            // Each unit overwrites the latency, so the last one to finish sets it.
            task.summary.latencySamples = result.latency;
            // Decremented under the lock, so exactly one unit, the last, sees zero and goes on to
            // interleave or clean up.
            last = --task.unitsLeft == 0;
            interleave = last && task.split && task.error.empty();
        }

        // Runs outside the lock, because every other unit of the task has already passed its
        // decrement and finished rendering.
        if (interleave)
        {
            std::string error;
            try
            {
                error = interleaveChannels (task, options.blockSize);
            }
            catch (...)
            {
                error = "out of memory";
            }
            const std::lock_guard<std::mutex> lock (task.resultLock);
            // task.error is empty here, so the swap stores the interleave's result, which is empty
            // on success.
            task.error.swap (error);
        }

        // Only the last unit cleans up, so a channel still rendering never loses its file.
        if (last && ! task.error.empty())
        {
            // Nothing half-written stays behind.
            for (auto& temporary : task.channelTemporaries)
                temporary.reset();
            task.outputTemporary.reset();
        }
        return last;
    }
}
