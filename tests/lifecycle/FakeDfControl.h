#pragma once

#include <atomic>

// Shared between the fake DeepFilterNet library and the tests that drive it
// (reached through the library's exported fake_df_control()).
//
// The model path chooses what a state does:
//   "fail"   df_create returns null
//   "delay"  the output is the input delayed by 1440 samples
//   a number the output is that constant plus levelOffset (ignores the input)
namespace fakedf
{
    constexpr int maxLevels = 16;

    struct Control
    {
        std::atomic<bool> holdCreate { false };       // df_create waits while set
        std::atomic<int> createsWaiting { 0 };
        std::atomic<int> createSleepMs { 0 };
        std::atomic<float> levelOffset { 0.0f };
        std::atomic<int> frameLength { 480 };

        std::atomic<int> creates { 0 };
        std::atomic<int> frees { 0 };
        std::atomic<int> resets { 0 };
        std::atomic<int> statesUsed { 0 };            // states that processed at least one frame
        std::atomic<int> processCallsByLevel[maxLevels] {};
        std::atomic<float> lastAttenLim { -1.0f };
        std::atomic<float> lastPostFilterBeta { -1.0f };

        int liveStates() const { return creates.load() - frees.load(); }

        void reset()
        {
            holdCreate = false;
            createSleepMs = 0;
            levelOffset = 0.0f;
            frameLength = 480;
            creates = 0;
            frees = 0;
            resets = 0;
            statesUsed = 0;
            for (auto& c : processCallsByLevel)
                c = 0;
            lastAttenLim = -1.0f;
            lastPostFilterBeta = -1.0f;
        }
    };
}
