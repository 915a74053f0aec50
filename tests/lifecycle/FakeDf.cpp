// A stand-in for the DeepFilterNet library with scripted behaviour, so the
// engine host's binding and set lifecycle can be tested without a model.
#include "FakeDfControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// C linkage and default visibility export each entry point under its plain name, so the host can
// look it up by symbol name.
#define FAKE_DF_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{
    // One control block for the whole loaded library, reached by the tests through
    // fake_df_control.
    fakedf::Control control;

    constexpr int libraryDelay = 1440;

    struct State
    {
        bool delays = false;
        float level = 0.0f;
        int levelIndex = 0;
        bool used = false;
        // Each state has its own ring, so a "delay" state's output lags its own input by
        // libraryDelay samples.
        std::vector<float> ring = std::vector<float> (libraryDelay, 0.0f);
        int position = 0;
    };
}

FAKE_DF_EXPORT fakedf::Control* fake_df_control() { return &control; }

FAKE_DF_EXPORT State* df_create (const char* path, float attenLim, const char*)
{
    // createsWaiting rises before the hold, so a test can see that a build has entered df_create.
    // It then blocks while holdCreate is set, plus createSleepMs if that is positive.
    ++control.createsWaiting;
    while (control.holdCreate.load())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    if (const int ms = control.createSleepMs.load(); ms > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (ms));
    --control.createsWaiting;

    // Failed creates return before the creates counter is incremented, so they never count as live
    // states.
    if (path == nullptr || std::strcmp (path, "fail") == 0)
        return nullptr;

    auto* state = new State();
    if (std::strcmp (path, "delay") == 0)
    {
        state->delays = true;
    }
    else
    {
        state->level = std::strtof (path, nullptr) + control.levelOffset.load();
        // The level is rounded and clamped to 0 … maxLevels − 1 to index the call counters. Level
        // 2.4 counts under 2, and 22 under 15.
        state->levelIndex = std::max (0, std::min (fakedf::maxLevels - 1, (int) std::lround (state->level)));
    }
    control.lastAttenLim = attenLim;
    ++control.creates;
    return state;
}

// Read from the control block at every call, so a test changing frameLength affects later frames.
FAKE_DF_EXPORT int df_get_frame_length (State*) { return control.frameLength.load(); }

FAKE_DF_EXPORT float df_process_frame (State* state, float* input, float* output)
{
    const int n = control.frameLength.load();
    if (! state->used)
    {
        state->used = true;
        // Each state is counted once, at its first processed frame.
        ++control.statesUsed;
    }
    ++control.processCallsByLevel[state->levelIndex];

    for (int i = 0; i < n; ++i)
    {
        if (state->delays)
        {
            const float x = input[i];
            // Reading before writing makes the output the sample from libraryDelay samples
            // earlier, zero until the ring has filled.
            output[i] = state->ring[(size_t) state->position];
            state->ring[(size_t) state->position] = x;
            state->position = (state->position + 1) % libraryDelay;
        }
        else
        {
            output[i] = state->level;
        }
    }
    return 0.0f;
}

FAKE_DF_EXPORT void df_set_atten_lim (State*, float limit)      { control.lastAttenLim = limit; }
FAKE_DF_EXPORT void df_set_post_filter_beta (State*, float beta) { control.lastPostFilterBeta = beta; }
FAKE_DF_EXPORT char* df_next_log_msg (State*)                    { return nullptr; }

#if ! defined (FAKE_DF_WITHOUT_FREE_LOG_MSG)
FAKE_DF_EXPORT void df_free_log_msg (char*) {}
#endif

FAKE_DF_EXPORT void df_reset (State* state)
{
    // Clears the delay history only; a state's level and counters are kept.
    std::fill (state->ring.begin(), state->ring.end(), 0.0f);
    state->position = 0;
    ++control.resets;
}

FAKE_DF_EXPORT void df_free (State* state)
{
    delete state;
    ++control.frees;
}
