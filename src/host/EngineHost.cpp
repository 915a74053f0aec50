#include "host/EngineHost.h"

#include <algorithm>

namespace brevonix
{
    EngineHost::EngineHost() = default;

    EngineHost::~EngineHost()
    {
        shutdown();
    }

    bool EngineHost::bindLibrary (const std::string&)            { return false; }
    bool EngineHost::isLibraryBound() const noexcept             { return false; }
    bool EngineHost::installInitialSet (int, const std::string&) { return false; }
    bool EngineHost::hasLiveSet() const noexcept                 { return false; }

    void EngineHost::prepare (double, int, int channels)
    {
        numChannels = std::max (1, channels);
        prepared = true;
    }

    void EngineHost::processFrames (float* const* channelData, int, int) noexcept
    {
        if (! prepared || channelData == nullptr)
            return;
        // No engine is ready: the frames are left unchanged.
    }

    void EngineHost::requestModel (int) {}
    bool EngineHost::isSwitching() const noexcept { return false; }

    void EngineHost::setModelPath (int slot, const std::string& path)
    {
        if (slot >= 0 && slot <= 2)
            modelPaths[slot] = path;
    }

    const std::string& EngineHost::getModelPath (int slot) const
    {
        static const std::string none;
        return slot >= 0 && slot <= 2 ? modelPaths[slot] : none;
    }

    bool EngineHost::createEngines (const std::string&, const std::string&, const std::string&)
    {
        streamingReady = false;
        return streamingReady;
    }

    void EngineHost::shutdown()
    {
        prepared = false;
    }
}
