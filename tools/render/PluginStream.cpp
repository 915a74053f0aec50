/*
 * Runs an audio file's chosen channels through a prepared plug-in one block at a time and hands
 * out blocks with the latency removed. Each block is read into fromFile, and the processed
 * channels are copied into buffer and processed in place. Channels that are passed through go into
 * a ring. The output block is then built from the processed samples past the latency plus the ring
 * samples they line up with. Input past the end reads as silence, which flushes the plug-in's
 * delayed tail.
 */
#include "PluginStream.h"

namespace brevonix::render
{
    StreamOutcome streamThroughPlugin (juce::AudioFormatReader& reader, juce::AudioPluginInstance& plugin,
                                       int latency, ChannelRange range, int block,
                                       const std::function<bool (const juce::AudioBuffer<float>&, int)>& write,
                                       const std::function<void (int)>& progress, double& processingSeconds)
    {
        // Output sample pos + i belongs to input sample pos + i - latency, so
        // the first `latency` samples are dropped.
        const int fileChannels = (int) reader.numChannels;
        const auto length = (juce::int64) reader.lengthInSamples;
        // Example: 1000 samples, latency 64 and block 512 give blocks at 0, 512 and 1024 of 512,
        // 512 and 40 samples; 448, 512 and 40 frames are written, 1000 in all.
        const juce::int64 total = length + latency;
        const int channels = range.count;
        const int extraChannels = range.keepOthers ? fileChannels - range.first - channels : 0;

        juce::AudioBuffer<float> fromFile (fileChannels, block);
        juce::AudioBuffer<float> buffer (channels, block);
        juce::AudioBuffer<float> rendered (channels + extraChannels, block);
        juce::MidiBuffer midi;

        // Channels past the processed ones are kept as they were, delayed here
        // like the processed ones.
        const int ringLength = latency + block;
        // Input position p sits at p % ringLength. A read reaches back at most latency samples
        // before the block, while writes reach block - 1 past its start, so no slot is overwritten
        // before it is read.
        juce::AudioBuffer<float> extraRing (juce::jmax (0, extraChannels), extraChannels > 0 ? ringLength : 0);
        extraRing.clear();

        double processingMs = 0;
        for (juce::int64 pos = 0; pos < total; pos += block)
        {
            const int n = (int) juce::jmin ((juce::int64) block, total - pos);
            // Zero once pos is past the input's end; fromFile stays cleared, so the plug-in gets
            // silence.
            const int available = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, length - pos);
            fromFile.clear();
            if (available > 0 && ! reader.read (&fromFile, 0, available, pos, true, true))
                return StreamOutcome::readFailed;

            // Shrinks to the shorter last block without reallocating, so the plug-in is handed
            // exactly n samples.
            buffer.setSize (channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, fromFile, range.first + c, 0, n);

            const auto started = juce::Time::getMillisecondCounterHiRes();
            plugin.processBlock (buffer, midi);
            processingMs += juce::Time::getMillisecondCounterHiRes() - started;

            for (int c = 0; c < extraChannels; ++c)
                for (int i = 0; i < n; ++i)
                    extraRing.setSample (c, (int) ((pos + i) % ringLength), fromFile.getSample (range.first + channels + c, i));

            // Samples still inside the latency are skipped: 64 at pos 0 in the example, none
            // after.
            const int first = (int) juce::jlimit ((juce::int64) 0, (juce::int64) n, (juce::int64) latency - pos);
            const int count = n - first;
            if (count > 0)
            {
                for (int c = 0; c < channels; ++c)
                    rendered.copyFrom (c, 0, buffer, c, first, count);
                for (int c = 0; c < extraChannels; ++c)
                    for (int i = 0; i < count; ++i)
                        rendered.setSample (channels + c, i, extraRing.getSample (c, (int) ((pos + first + i - latency) % ringLength)));
                if (! write (rendered, count))
                    return StreamOutcome::writeFailed;
                if (progress)
                    progress (count);
            }
        }
        // Only set when the whole stream succeeds; the early returns leave processingSeconds
        // untouched.
        processingSeconds = processingMs / 1000.0;
        return StreamOutcome::done;
    }
}
