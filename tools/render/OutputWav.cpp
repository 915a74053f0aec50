/*
 * Writes the rendered audio: open puts a 32-bit float WAV writer over a stream on the temporary
 * file, write appends frames, and commit finalises the header and swaps the temporary onto the
 * target; write and commit fail if open did not succeed.
 */
#include "OutputWav.h"

namespace brevonix::render
{
    bool OutputWav::open (double sampleRate, int channels)
    {
        auto file = std::make_unique<juce::FileOutputStream> (temporary.getFile());
        if (! file->openedOk())
            return false;
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (file.get(), sampleRate, (unsigned int) channels, 32, {}, 0));
        if (writer == nullptr)
            return false;
        // If createWriterFor fails, the unique_ptr still owns the stream and deletes it; only a
        // successful writer takes ownership.
        stream = file.release();   // owned by the writer now
        return true;
    }

    bool OutputWav::write (const juce::AudioBuffer<float>& buffer, int count)
    {
        return writer != nullptr && writer->writeFromAudioSampleBuffer (buffer, 0, count);
    }

    bool OutputWav::commit()
    {
        if (writer == nullptr)
            return false;
        bool flushed = writer->flush();   // the header, with the final length
        stream->flush();
        flushed = flushed && stream->getStatus().wasOk();
        writer.reset();
        stream = nullptr;
        return flushed && temporary.overwriteTargetFileWithTemporary();
    }
}
