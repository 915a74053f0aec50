#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

// The test thread is the message thread, as a host's UI thread would be.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
