#pragma once

#include "FakeDfControl.h"
#include "host/EngineHost.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Helpers for driving an EngineHost bound to the fake DeepFilterNet library.
namespace brevonix::test
{
    /** Full path of the complete fake library, and of the one missing df_free_log_msg. */
    std::string fakeLibraryPath();
    std::string incompleteFakeLibraryPath();

    /** The control block of the (process-wide) complete fake library. */
    fakedf::Control& fakeControl();

    /** Whether a library whose path ends with fileName is mapped into this process. */
    bool isLibraryMapped (const std::string& fileName);

    /** Polls until the condition holds or the timeout passes; returns the condition. */
    bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (10));

    /** Stereo 480-sample frames fed through processFrames, in place. */
    struct FrameDriver
    {
        explicit FrameDriver (EngineHost& h, int channelCount = 2) : host (h), channels (channelCount) {}

        /** Processes one frame of a constant input; returns channel 0's output. */
        std::vector<float> frame (float input = 0.0f);

        /** Processes a signal of whole frames on every channel; returns channel 0's output. */
        std::vector<float> signal (const std::vector<float>& input);

        EngineHost& host;
        int channels;
        std::vector<float> left = std::vector<float> (480), right = std::vector<float> (480);
    };
}
