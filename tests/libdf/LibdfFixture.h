/*
 * Shared test helpers for the library's C interface. StatePtr releases states with df_free, and
 * modelArchive and audioFile build paths from build-time definitions. createState makes a state
 * from the model archive and sets its post-filter beta only when creation succeeded. processSignal
 * then feeds a state fixed 480-sample frames.
 */
#pragma once

#include "DeepFilterApi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brevonix::dftest
{
    struct StateDeleter
    {
        void operator() (DFState* s) const { df_free (s); }
    };
    using StatePtr = std::unique_ptr<DFState, StateDeleter>;

    inline std::string modelArchive() { return DF_TEST_ARCHIVE; }
    inline std::string audioFile (const std::string& name) { return std::string (DF_TEST_AUDIO_DIR) + "/" + name; }

    /** Runs a whole signal through a state, frame by frame (the tail that
        does not fill a frame is dropped). */
    inline std::vector<float> processSignal (DFState* state, const std::vector<float>& input)
    {
        std::vector<float> output;
        output.reserve (input.size());
        std::vector<float> in (480), out (480);
        /* The loop continues only while a full 480-sample frame remains. For example, 1000 input
           samples give two frames, 960 output samples, and the last 40 inputs dropped. */
        for (size_t f = 0; f + 480 <= input.size(); f += 480)
        {
            in.assign (input.begin() + (long) f, input.begin() + (long) f + 480);
            df_process_frame (state, in.data(), out.data());
            output.insert (output.end(), out.begin(), out.end());
        }
        return output;
    }

    inline StatePtr createState (float attenuationLimitDb, float postFilterBeta)
    {
        StatePtr state (df_create (modelArchive().c_str(), attenuationLimitDb, nullptr));
        /* On failure the null StatePtr is returned as it is, and no setter is called on it. */
        if (state != nullptr)
            df_set_post_filter_beta (state.get(), postFilterBeta);
        return state;
    }
}
