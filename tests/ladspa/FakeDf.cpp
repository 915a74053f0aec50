// A stand-in for the DeepFilterNet library: a pure 1440-sample delay per
// state, recording what the module asks of it. Processing allocates nothing.
#include "FakeDfControl.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Exports these with C names and default visibility so that dlsym and the module can find them by
// name.
#define FAKE_DF_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{
    // One record is shared by every state; tests reach it through fake_df_control and read the
    // counters and the last arguments there.
    fakedf::Control control;
    constexpr int libraryDelay = 1440;

    // A ring of 1440 samples; each sample is read before it is overwritten, so output lags input
    // by exactly 1440 samples.
    struct State
    {
        std::vector<float> ring = std::vector<float> (libraryDelay, 0.0f);
        int position = 0;
    };
}

FAKE_DF_EXPORT fakedf::Control* fake_df_control() { return &control; }

FAKE_DF_EXPORT State* df_create (const char* path, float attenLim, const char*)
{
    if (path == nullptr || control.failCreate)
        return nullptr;
    // The copy stops one byte short, and that last byte stays zero from initialisation, so an
    // overlong path is cut but still terminated.
    std::strncpy (control.lastArchivePath, path, sizeof (control.lastArchivePath) - 1);
    control.lastAttenLim = attenLim;
    ++control.creates;
    // The caller owns the state and releases it through df_free, which keeps creates minus frees
    // equal to the live count.
    return new State();
}

FAKE_DF_EXPORT int df_get_frame_length (State*) { return control.frameLength; }

FAKE_DF_EXPORT float df_process_frame (State* state, float* input, float* output)
{
    // Writes frameLength samples taken from the shared record, so tests can change the frame size;
    // the loop works on the existing ring and allocates nothing.
    for (int i = 0; i < control.frameLength; ++i)
    {
        output[i] = state->ring[(size_t) state->position];
        state->ring[(size_t) state->position] = input[i];
        state->position = (state->position + 1) % libraryDelay;
    }
    ++control.framesProcessed;
    return 0.0f;
}

FAKE_DF_EXPORT void df_set_atten_lim (State*, float limit)      { control.lastAttenLim = limit; }
FAKE_DF_EXPORT void df_set_post_filter_beta (State*, float beta) { control.lastPostFilterBeta = beta; }
FAKE_DF_EXPORT char* df_next_log_msg (State*)                    { return nullptr; }
FAKE_DF_EXPORT void df_free_log_msg (char*) {}

FAKE_DF_EXPORT void df_reset (State* state)
{
    // Clears the delay line in place, so nothing from before the reset comes out afterwards.
    std::fill (state->ring.begin(), state->ring.end(), 0.0f);
    state->position = 0;
    ++control.resets;
}

FAKE_DF_EXPORT void df_free (State* state)
{
    delete state;
    ++control.frees;
}
