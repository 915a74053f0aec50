#include "pipeline/StreamingEngines.h"
#include "inference/InferenceRuntime.h"
#include "inference/ModelSessions.h"
#include "pipeline/ModelRunnerNetworks.h"

#include <algorithm>

namespace brevonix::pipeline
{
    StreamingEngines::StreamingEngines() = default;
    StreamingEngines::~StreamingEngines() = default;

    bool StreamingEngines::create (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath)
    {
        try
        {
            if (! inference::loadInferenceRuntime())
                return false;

            if (! environment)
                environment = std::make_unique<Ort::Env> (inference::createInferenceEnvironment());

            engines.clear();
            for (int i = 0; i < engineCount; ++i)
                engines.push_back (std::make_unique<ChannelEngine> (std::make_unique<ModelRunnerNetworks>()));

            const auto enc = inference::toRuntimePath (encoderPath);
            const auto erb = inference::toRuntimePath (erbDecoderPath);
            const auto df = inference::toRuntimePath (dfDecoderPath);
            // The sessions hold no streaming state: both channels run on one set,
            // which halves the weights the two channels pull through the cache.
            auto sessions = inference::ModelSessions::open (*environment, enc.c_str(), erb.c_str(), df.c_str());
            if (sessions == nullptr)
            {
                engines.clear();
                return false;
            }
            for (auto& e : engines)
            {
                auto& networks = static_cast<ModelRunnerNetworks&> (e->networks());
                if (! networks.runner.attachSessions (sessions))
                {
                    engines.clear();
                    return false;
                }
                e->resetState();
            }
            return true;
        }
        catch (...)
        {
            engines.clear();
            return false;
        }
    }

    void StreamingEngines::adopt (std::vector<std::unique_ptr<ChannelEngine>> readyEngines)
    {
        engines = std::move (readyEngines);
        resetAll();
    }

    void StreamingEngines::resetAll() noexcept
    {
        resetBeforeNextBlock = false;
        for (auto& e : engines)
        {
            try
            {
                e->resetState();
            }
            catch (...)
            {
                resetBeforeNextBlock = true;   // try again next block
            }
        }
    }

    void StreamingEngines::process (float* const* channelData, int channels, int samples,
                                    float strength, float voiceProtect, bool resetFirst) noexcept
    {
        if (resetFirst || resetBeforeNextBlock)
            resetAll();

        for (auto& e : engines)
        {
            e->strength = strength;
            e->voiceProtect = voiceProtect;
        }

        const int k = std::min (channels, (int) engines.size());
        for (int offset = 0; offset + hopSize <= samples; offset += hopSize)
        {
            for (int c = 0; c < k; ++c)
            {
                float* frame = channelData[c] != nullptr ? channelData[c] + offset : nullptr;
                if (frame == nullptr)
                    continue;
                try
                {
                    engines[(size_t) c]->processFrame (frame, frame);
                }
                catch (...)
                {
                    // The runtime failed mid-frame: this frame is lost, and the
                    // engines' windows may be out of step, so they restart.
                    std::fill (frame, frame + hopSize, 0.0f);
                    resetBeforeNextBlock = true;
                    failedFrameCount.fetch_add (1, std::memory_order_relaxed);
                }
            }
        }
    }
}
