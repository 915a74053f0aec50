#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace brevonix::render
{
    /** A 32-bit float WAV written into a temporary file that replaces its
        target only when complete; dropped unfinished, it leaves nothing. */
    class OutputWav
    {
    public:
        explicit OutputWav (juce::TemporaryFile& temporary) : temporary (temporary) {}

        bool open (double sampleRate, int channels);
        bool write (const juce::AudioBuffer<float>& buffer, int count);

        /** Completes the file and moves it onto the target. */
        bool commit();

    private:
        juce::TemporaryFile& temporary;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        juce::FileOutputStream* stream = nullptr;   // owned by the writer
    };
}
