// The inference worker that runs Vocal's networks belongs to the module's
// Vocal instances: when the last one goes, no thread of the module is left,
// so a host may unload the module at once.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace brevonix::hosted
{
    namespace
    {
        int threadCount()
        {
            int n = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
                ++n;
            return n;
        }

        std::unique_ptr<juce::AudioPluginInstance> runningVocalInstance()
        {
            auto plugin = createPlugin (48000.0, 64);
            if (plugin == nullptr)
                return nullptr;
            if (auto* mode = parameterNamed (*plugin, "Mode"))
                mode->setValueNotifyingHost (1.0f);
            pumpMessages (50);
            plugin->prepareToPlay (48000.0, 64);
            juce::AudioBuffer<float> block (2, 64);
            juce::MidiBuffer midi;
            for (int b = 0; b < 200; ++b)
            {
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                        block.setSample (c, i, 0.1f * (float) std::sin (0.01 * (b * 64 + i) + c));
                plugin->processBlock (block, midi);
            }
            return plugin;
        }
    }

    TEST (HostedWorker, NoThreadOutlivesTheLastVocalInstance)
    {
        // Whatever the framework starts once per process starts now.
        runningVocalInstance().reset();
        pumpMessages (100);
        const int before = threadCount();

        for (int round = 0; round < 3; ++round)
        {
            auto a = runningVocalInstance();
            auto b = runningVocalInstance();
            ASSERT_NE (a, nullptr);
            ASSERT_NE (b, nullptr);
            EXPECT_GT (threadCount(), before) << "the worker runs while Vocal instances live";
            a.reset();
            b.reset();
            pumpMessages (50);
            EXPECT_EQ (threadCount(), before) << "round " << round;
        }
    }
}
