#include "RenderJob.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <filesystem>

namespace brevonix::render
{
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

    static juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        auto* hostBypass = plugin.getBypassParameter();
        for (auto* p : plugin.getParameters())
            if (p != hostBypass && p->getName (64) == name)
                return p;
        return nullptr;
    }

    static bool sameFile (const juce::File& a, const juce::File& b)
    {
        if (a == b)
            return true;
        std::error_code ec;
        return std::filesystem::equivalent (a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), ec);
    }

    static void pumpMessages()
    {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->runDispatchLoopUntil (20);
    }

    std::string renderFile (const RenderOptions& options, RenderSummary& summary,
                            const std::function<void (double)>& progress)
    {
        const juce::File input (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (options.inputPath)));
        const juce::File output (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String (options.outputPath)));
        const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (
            juce::String (options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath)));

        if (! input.existsAsFile())
            return "input file not found: " + options.inputPath;
        if (sameFile (input, output))
            return "output path is the input path: " + options.outputPath;
        if (output.isDirectory())
            return "output path is a folder: " + options.outputPath;
        if (! output.getParentDirectory().isDirectory())
            return "output folder does not exist: " + output.getParentDirectory().getFullPathName().toStdString();
        if (! bundle.exists())
            return "plug-in not found: " + bundle.getFullPathName().toStdString();

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input));
        if (reader == nullptr)
        {
            if (! input.hasReadAccess())
                return "cannot read input file: " + options.inputPath;
            return "not an audio file (or a format this tool cannot read): " + options.inputPath;
        }

        const double sampleRate = reader->sampleRate;
        const int fileChannels = (int) reader->numChannels;
        const auto length = (juce::int64) reader->lengthInSamples;
        if (sampleRate <= 0 || fileChannels <= 0 || length < 0)
            return "not an audio file: " + options.inputPath;

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundle.getFullPathName());
        if (types.isEmpty())
            return "not a VST3 plug-in: " + bundle.getFullPathName().toStdString();

        juce::String loadError;
        auto plugin = format.createInstanceFromDescription (*types[0], sampleRate, options.blockSize, loadError);
        if (plugin == nullptr)
            return "cannot load the plug-in: " + loadError.toStdString();

        const int channels = juce::jmin (fileChannels, 2);
        juce::AudioProcessor::BusesLayout layout;
        const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        if (! plugin->setBusesLayout (layout))
            return "the plug-in does not accept " + std::to_string (channels) + " channel(s)";

        struct Setting { const char* name; float normalised; };
        const Setting settings[] = {
            { "Strength", options.strength / 100.0f },
            { "Voice Protect", options.voiceProtect / 100.0f },
            { "Bypass", options.bypass ? 1.0f : 0.0f },
            { "Mode", (float) options.mode },
        };
        for (const auto& s : settings)
        {
            auto* p = findParameter (*plugin, s.name);
            if (p == nullptr)
                return std::string ("the plug-in has no parameter named ") + s.name;
            p->setValueNotifyingHost (s.normalised);
        }
        pumpMessages();

        const int block = options.blockSize;
        plugin->setNonRealtime (true);
        plugin->prepareToPlay (sampleRate, block);
        pumpMessages();
        const int latency = juce::jmax (0, plugin->getLatencySamples());

        // The output is written as it is rendered, into a temporary file that
        // replaces OUT only when complete.
        juce::TemporaryFile temporary (output, juce::TemporaryFile::useHiddenFile);
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::FileOutputStream* outputStream = nullptr;   // owned by the writer
        {
            auto stream = std::make_unique<juce::FileOutputStream> (temporary.getFile());
            outputStream = stream.get();
            if (! stream->openedOk())
                return "cannot write output file: " + options.outputPath;
            juce::WavAudioFormat wav;
            writer.reset (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) fileChannels, 32, {}, 0));
            if (writer == nullptr)
                return "cannot write output file: " + options.outputPath;
            stream.release();   // owned by the writer now
        }

        // The file streams through the plug-in block by block, then zeros until
        // the delayed tail has come out: output sample pos + i belongs to input
        // sample pos + i - latency, so the first `latency` samples are dropped
        // and OUT has IN's length, sample for sample. Memory does not grow with
        // the file.
        const juce::int64 total = length + latency;
        juce::AudioBuffer<float> fromFile (fileChannels, block);
        juce::AudioBuffer<float> buffer (channels, block);
        juce::AudioBuffer<float> rendered (fileChannels, block);
        juce::MidiBuffer midi;

        // Channels past the second are not processed by the plug-in; they are
        // kept as they were, delayed here like the processed ones.
        const int extraChannels = fileChannels - channels;
        const int ringLength = latency + block;
        juce::AudioBuffer<float> extraRing (juce::jmax (0, extraChannels), extraChannels > 0 ? ringLength : 0);
        extraRing.clear();

        double processingMs = 0;
        double lastReport = -1.0;
        const bool showsProgress = progress && (double) length > 3.0 * sampleRate;   // only files that take a moment
        for (juce::int64 pos = 0; pos < total; pos += block)
        {
            const int n = (int) juce::jmin ((juce::int64) block, total - pos);
            const int available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, length - pos);
            fromFile.clear();
            if (available > 0 && ! reader->read (&fromFile, 0, available, pos, true, true))
                return "cannot read the audio of: " + options.inputPath;

            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, fromFile, c, 0, n);

            const auto started = juce::Time::getMillisecondCounterHiRes();
            plugin->processBlock (buffer, midi);
            processingMs += juce::Time::getMillisecondCounterHiRes() - started;

            for (int c = 0; c < extraChannels; ++c)
                for (int i = 0; i < n; ++i)
                    extraRing.setSample (c, (int) ((pos + i) % ringLength), fromFile.getSample (channels + c, i));

            const int first = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, (juce::int64) latency - pos);
            const int count = n - first;
            if (count > 0)
            {
                for (int c = 0; c < channels; ++c)
                    rendered.copyFrom (c, 0, buffer, c, first, count);
                for (int c = 0; c < extraChannels; ++c)
                    for (int i = 0; i < count; ++i)
                        rendered.setSample (channels + c, i, extraRing.getSample (c, (int) ((pos + first + i - latency) % ringLength)));
                if (! writer->writeFromAudioSampleBuffer (rendered, 0, count))
                    return "cannot write output file: " + options.outputPath;
            }

            const double done = (double) (pos + n) / (double) juce::jmax ((juce::int64) 1, total);
            if (showsProgress && done - lastReport >= 0.02)
            {
                progress (done);
                lastReport = done;
            }
        }
        plugin->releaseResources();
        plugin.reset();
        reader.reset();

        bool flushed = writer->flush();   // the header, with the final length
        outputStream->flush();
        flushed = flushed && outputStream->getStatus().wasOk();
        writer.reset();
        if (! flushed || ! temporary.overwriteTargetFileWithTemporary())
            return "cannot write output file: " + options.outputPath;

        summary.durationSeconds = (double) length / sampleRate;
        summary.processingSeconds = processingMs / 1000.0;
        summary.latencySamples = latency;
        summary.channels = fileChannels;
        summary.sampleRate = sampleRate;
        return {};
    }
}
