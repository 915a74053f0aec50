/*
 * Helpers shared by the lifecycle tests. The two library paths come from build-time macros.
 * fakeControl loads the complete library once and returns the control block that its
 * fake_df_control exports. isLibraryMapped scans /proc/self/maps for a path ending, and waitUntil
 * polls a condition every millisecond until a deadline. FrameDriver pushes 480-sample frames
 * through EngineHost::processFrames in place and returns channel 0.
 */
#include "FakeLibrary.h"
#include "platform/Platform.h"

#include <fstream>
#include <thread>

namespace brevonix::test
{
    std::string fakeLibraryPath()           { return FAKE_DF_PATH; }
    std::string incompleteFakeLibraryPath() { return FAKE_DF_INCOMPLETE_PATH; }

    fakedf::Control& fakeControl()
    {
        // Kept loaded for the whole test run, like the host keeps a bound library.
        static void* module = platform::loadLibrary (fakeLibraryPath());
        using ControlFunction = fakedf::Control* (*)();
        // Static initialisation runs once per process, so every call returns the same control
        // block.
        static auto* control = reinterpret_cast<ControlFunction> (platform::findSymbol (module, "fake_df_control"))();
        return *control;
    }

    bool isLibraryMapped (const std::string& fileName)
    {
        // Each line of /proc/self/maps for a file mapping ends with that file's path, so a suffix
        // match finds the module.
        std::ifstream maps ("/proc/self/maps");
        std::string line;
        while (std::getline (maps, line))
            if (line.size() >= fileName.size() && line.compare (line.size() - fileName.size(), fileName.size(), fileName) == 0)
                return true;
        return false;
    }

    bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (! condition())
        {
            // The condition is tested before the deadline, so a condition already true returns
            // true at once, even with a zero timeout.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    std::vector<float> FrameDriver::frame (float input)
    {
        // Both channel buffers get the same constant, and channel 0 is overwritten in place with
        // the output.
        left.assign (480, input);
        right.assign (480, input);
        float* channelData[] = { left.data(), right.data() };
        host.processFrames (channelData, channels, 480);
        return left;
    }

    std::vector<float> FrameDriver::signal (const std::vector<float>& input)
    {
        std::vector<float> output;
        // A trailing partial frame is dropped: 1000 input samples give two frames and 960 output
        // samples.
        for (size_t f = 0; f + 480 <= input.size(); f += 480)
        {
            left.assign (input.begin() + (long) f, input.begin() + (long) f + 480);
            // The right channel copies the left, so every channel carries the same signal.
            right = left;
            float* channelData[] = { left.data(), right.data() };
            host.processFrames (channelData, channels, 480);
            output.insert (output.end(), left.begin(), left.end());
        }
        return output;
    }
}
