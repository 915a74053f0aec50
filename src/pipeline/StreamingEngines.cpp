#include "pipeline/StreamingEngines.h"
#include "inference/InferenceRuntime.h"
#include "inference/ModelRunner.h"
#include "inference/SessionCache.h"
#include "pipeline/ModelRunnerNetworks.h"

#include <algorithm>
#include <array>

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

            engines.clear();
            pairedRunner.reset();

            // The sessions hold no streaming state: every instance in the
            // process runs on one set per content of the networks, and both
            // channels of an instance run in one pass of them, so the weights
            // are read once per frame for the two.
            auto sessions = inference::SessionCache::shared().sessionsForFiles (encoderPath, erbDecoderPath, dfDecoderPath);
            auto runner = std::make_shared<inference::ModelRunner> (engineCount);
            if (! runner->attachSessions (std::move (sessions)))
                return false;

            for (int i = 0; i < engineCount; ++i)
            {
                engines.push_back (std::make_unique<ChannelEngine> (std::make_unique<ModelRunnerNetworks> (runner, i)));
                engines.back()->resetState();
            }
            pairedRunner = std::move (runner);
            return true;
        }
        catch (...)
        {
            engines.clear();
            pairedRunner.reset();
            return false;
        }
    }

    void StreamingEngines::adopt (std::vector<std::unique_ptr<ChannelEngine>> readyEngines)
    {
        pairedRunner.reset();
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
            float* frames[engineCount] {};
            inference::StreamFrame requests[engineCount];
            bool pending[engineCount] {};
            for (int c = 0; c < k; ++c)
            {
                frames[c] = channelData[c] != nullptr ? channelData[c] + offset : nullptr;
                if (frames[c] != nullptr)
                    pending[c] = begin (c, frames[c], requests[c]);
            }

            bool succeeded[engineCount] {};
            if (pairedRunner != nullptr && k == engineCount && pending[0] && pending[1])
            {
                try
                {
                    std::array<bool, 2> both {};
                    pairedRunner->runBothStreams ({ requests[0], requests[1] }, both);
                    succeeded[0] = both[0];
                    succeeded[1] = both[1];
                }
                catch (...)
                {
                    // The runtime failed mid-frame: both frames are lost, and
                    // the engines' windows may be out of step, so they restart.
                    loseFrame (frames[0]);
                    loseFrame (frames[1]);
                    pending[0] = pending[1] = false;
                }
            }
            else
            {
                for (int c = 0; c < k; ++c)
                {
                    if (! pending[c])
                        continue;
                    try
                    {
                        succeeded[c] = engines[(size_t) c]->networks().runNetworks (requests[c].erbFeatures, requests[c].complexFeatures,
                                                                                   requests[c].gainsOut, requests[c].coefsOut);
                    }
                    catch (...)
                    {
                        loseFrame (frames[c]);
                        pending[c] = false;
                    }
                }
            }

            for (int c = 0; c < k; ++c)
            {
                if (! pending[c])
                    continue;
                try
                {
                    engines[(size_t) c]->finishFrame (frames[c], succeeded[c]);
                }
                catch (...)
                {
                    loseFrame (frames[c]);
                }
            }
        }
    }

    bool StreamingEngines::begin (int channel, float* frame, inference::StreamFrame& request) noexcept
    {
        try
        {
            return engines[(size_t) channel]->beginFrame (frame, frame, request);
        }
        catch (...)
        {
            loseFrame (frame);
            return false;
        }
    }

    void StreamingEngines::loseFrame (float* frame) noexcept
    {
        std::fill (frame, frame + hopSize, 0.0f);
        resetBeforeNextBlock = true;
        failedFrameCount.fetch_add (1, std::memory_order_relaxed);
    }
}
