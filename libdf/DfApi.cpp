// The library's C entry points. Nothing may escape them: every failure
// becomes a null state or a call that does nothing.
#include "DeepFilterApi.h"
#include "Denoiser.h"
#include "host/DfLibraryApi.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>

// Opaque handle the C callers hold; only df_create makes one, always with a non-null Denoiser
// inside, and df_free destroys it.
struct DFState
{
    std::unique_ptr<brevonix::df::Denoiser> denoiser;
};

// The plug-in binds these by name with its own view of the signatures.
static_assert (std::is_same_v<decltype (&df_create), DfCreateFunction>);
static_assert (std::is_same_v<decltype (&df_get_frame_length), DfGetFrameLengthFunction>);
static_assert (std::is_same_v<decltype (&df_process_frame), DfProcessFrameFunction>);
static_assert (std::is_same_v<decltype (&df_set_atten_lim), DfSetAttenLimFunction>);
static_assert (std::is_same_v<decltype (&df_set_post_filter_beta), DfSetPostFilterBetaFunction>);
static_assert (std::is_same_v<decltype (&df_next_log_msg), DfNextLogMsgFunction>);
static_assert (std::is_same_v<decltype (&df_free_log_msg), DfFreeLogMsgFunction>);
static_assert (std::is_same_v<decltype (&df_free), DfFreeFunction>);
static_assert (std::is_same_v<decltype (&df_process_frames), DfProcessFramesFunction>);
static_assert (std::is_same_v<decltype (&df_reset), DfResetFunction>);
static_assert (std::is_same_v<decltype (&df_prepare_frames), DfPrepareFramesFunction>);

// The third argument is accepted to fit the bound signature and is ignored. Denoiser::create
// reports failure as null, so the try guards the DFState allocation; if that throws, the local
// unique_ptr still owns the denoiser and frees it.
DFState* df_create (const char* modelArchivePath, float attenuationLimitDb, const char*)
{
    if (modelArchivePath == nullptr)
        return nullptr;
    try
    {
        auto denoiser = brevonix::df::Denoiser::create (modelArchivePath, attenuationLimitDb);
        if (denoiser == nullptr)
            return nullptr;
        return new DFState { std::move (denoiser) };
    }
    catch (...)
    {
        return nullptr;
    }
}

int df_get_frame_length (DFState* state)
{
    // Zero tells the caller the handle is null; any live state gives frameLength, the 480-sample
    // hop.
    return state != nullptr ? brevonix::df::Denoiser::frameLength : 0;
}

float df_process_frame (DFState* state, float* input, float* output)
{
    if (state == nullptr || input == nullptr || output == nullptr)
        return 0.0f;
    // Null arguments give 0 dB, a value that a real frame could also return.
    return state->denoiser->processFrame (input, output);
}

void df_set_atten_lim (DFState* state, float attenuationLimitDb)
{
    if (state != nullptr)
        state->denoiser->setAttenuationLimit (attenuationLimitDb);
}

void df_set_post_filter_beta (DFState* state, float beta)
{
    if (state != nullptr)
        state->denoiser->setPostFilterBeta (beta);
}

int df_process_frames (DFState* const* states, int count, const float* const* inputs, float* const* outputs, float* lsnrOut)
{
    if (states == nullptr || inputs == nullptr || outputs == nullptr || count < 0)
        return 0;
    // The Denoiser pointers for one call sit in a fixed stack array. A count of 19 goes through as
    // 8, 8 and 3, and states in different chunks are never run as a pair.
    constexpr int chunk = 8;   // no allocation: a long list goes through in chunks
    for (int first = 0; first < count; first += chunk)
    {
        const int n = std::min (chunk, count - first);
        brevonix::df::Denoiser* denoisers[chunk];
        for (int i = 0; i < n; ++i)
        {
            // A null entry ends the call with 0, after any earlier chunks have already been
            // processed.
            if (states[first + i] == nullptr || inputs[first + i] == nullptr || outputs[first + i] == nullptr)
                return 0;
            denoisers[i] = states[first + i]->denoiser.get();
        }
        // inputs, outputs and lsnrOut are offset by first, so position i of each still belongs to
        // states[i].
        brevonix::df::Denoiser::processFrames (denoisers, n, inputs + first, outputs + first,
                                               lsnrOut != nullptr ? lsnrOut + first : nullptr);
    }
    return count;
}

char* df_next_log_msg (DFState*)
{
    // No messages are ever queued, so a caller polling here gets null at once.
    return nullptr;
}

void df_free_log_msg (char* message)
{
    // free accepts null, which is all df_next_log_msg hands out.
    std::free (message);
}

void df_reset (DFState* state)
{
    if (state != nullptr)
        state->denoiser->reset();
}

int df_prepare_frames (DFState* const* states, int count)
{
    if (states == nullptr || count < 0)
        return 0;
    int left = 0;
    constexpr int chunk = 8;
    for (int first = 0; first < count; first += chunk)
    {
        const int n = std::min (chunk, count - first);
        brevonix::df::Denoiser* denoisers[chunk];
        for (int i = 0; i < n; ++i)
        {
            // The result covers only complete earlier chunks; entries of this chunk before the
            // null are not prepared.
            if (states[first + i] == nullptr)
                return left;
            denoisers[i] = states[first + i]->denoiser.get();
        }
        // Kept as the largest count of steps any state still has to do before its next frame.
        left = std::max (left, brevonix::df::Denoiser::prepareNextFrames (denoisers, n));
    }
    return left;
}

void df_free (DFState* state)
{
    // Deleting the handle destroys its Denoiser; deleting null does nothing.
    delete state;
}
