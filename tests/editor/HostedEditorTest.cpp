// The built VST3 bundle, hosted the way a DAW does it: the host's audio thread keeps
// processing while the user opens and closes the plug-in's window again and again.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

namespace
{
    // Scans the bundle at BREVONIX_TEST_BUNDLE and returns null unless it holds exactly one
    // plug-in type. The creation error text is dropped, so any failure shows only as a null
    // result.
    std::unique_ptr<juce::AudioPluginInstance> loadBundle (double sampleRate, int blockSize)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, BREVONIX_TEST_BUNDLE);
        if (found.size() != 1)
            return {};
        juce::String error;
        return format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
    }

    // Runs the message loop on the calling thread for the given time, so queued messages, timers
    // and paints are handled.
    void pump (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
}

TEST (HostedEditor, OpensAndClosesAHundredTimesWhileAudioRuns)
{
    // Uses 512-sample blocks at 48 kHz, matching the buffer that the audio thread below processes
    // every 5 ms.
    auto plugin = loadBundle (48000.0, 512);
    ASSERT_NE (plugin, nullptr) << BREVONIX_TEST_BUNDLE;
    ASSERT_TRUE (plugin->hasEditor());
    plugin->prepareToPlay (48000.0, 512);

    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        std::minstd_rand random (3);
        std::uniform_real_distribution<float> noise (-0.3f, 0.3f);
        while (running.load())
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (c, i, noise (random));
            plugin->processBlock (buffer, midi);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    for (int i = 0; i < 100; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr) << "opening " << i;
        // Each of the 100 openings must report an editor of 800 by 488.
        EXPECT_EQ (editor->getWidth(), 800);
        EXPECT_EQ (editor->getHeight(), 488);
        editor->addToDesktop (0);
        editor->setVisible (true);
        pump (i % 10 == 0 ? 80 : 10);   // let the plug-in's timer tick and paint
        editor.reset();
        // A short pump after each close lets messages posted during teardown run before the next
        // editor is created.
        pump (2);
    }

    // Shutdown runs in order: join the audio thread, then release resources, destroy the instance
    // and pump once more.
    running = false;
    audio.join();
    EXPECT_GT (blocks.load(), 100);
    plugin->releaseResources();
    plugin.reset();
    pump (20);
}
