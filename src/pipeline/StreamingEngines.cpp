/*
 * Drives the two channel engines hop by hop. Each hop's network request either goes to a
 * process-wide inference worker or runs on the calling thread, and its result is collected two
 * hops later. create builds both engines over one shared two-stream runner, and install wraps each
 * engine's networks in a request queue registered with the worker; release undoes both in reverse.
 * Within process every hop begins, submits, runs or notifies, makes sure the results from two hops
 * back exist, then collects them and finishes. After every engine call the engine's reset count is
 * compared, so tickets from a dropped history are cancelled.
 */
#include "pipeline/StreamingEngines.h"
#include "inference/InferenceRuntime.h"
#include "inference/InferenceService.h"
#include "inference/ModelRunner.h"
#include "inference/SessionCache.h"
#include "pipeline/ModelRunnerNetworks.h"

#include <algorithm>
#include <array>

namespace brevonix::pipeline
{
    using inference::StreamRequests;

    StreamingEngines::StreamingEngines() = default;

    StreamingEngines::~StreamingEngines()
    {
        release();
    }

    bool StreamingEngines::create (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath)
    {
        try
        {
            if (! inference::loadInferenceRuntime())
                return false;

            // Old engines and registrations go before anything new is built, so a failure from
            // here on leaves nothing installed.
            release();

            // The sessions hold no streaming state: every instance in the
            // process runs on one set per content of the networks, and both
            // channels of an instance run in one pass of them, so the weights
            // are read once per frame for the two.
            auto sessions = inference::SessionCache::shared().sessionsForFiles (encoderPath, erbDecoderPath, dfDecoderPath);
            // One runner with a stream per channel; engine i gets stream i, which lets runPairNow
            // serve both in one pass.
            auto runner = std::make_shared<inference::ModelRunner> (engineCount);
            // A failed attach returns with nothing installed, since release already ran.
            if (! runner->attachSessions (std::move (sessions)))
                return false;

            std::vector<std::unique_ptr<ChannelEngine>> list;
            for (int i = 0; i < engineCount; ++i)
                list.push_back (std::make_unique<ChannelEngine> (std::make_unique<ModelRunnerNetworks> (runner, i)));
            install (std::move (list), std::move (runner));
            return true;
        }
        catch (...)
        {
            release();
            return false;
        }
    }

    void StreamingEngines::adopt (std::vector<std::unique_ptr<ChannelEngine>> readyEngines)
    {
        release();
        // With a null runner runPairNow always returns false, so each adopted engine's requests
        // run alone.
        install (std::move (readyEngines), nullptr);
    }

    void StreamingEngines::install (std::vector<std::unique_ptr<ChannelEngine>> readyEngines, std::shared_ptr<inference::ModelRunner> runner)
    {
        engines = std::move (readyEngines);
        pairedRunner = std::move (runner);
        // Both loops are bounded by the channel array, so engines past the second get no request
        // queue.
        for (size_t c = 0; c < engines.size() && c < channels.size(); ++c)
            channels[c].requests = std::make_unique<StreamRequests> (engines[c]->networks());
        // Resetting once the queues exist lets followResets record each engine's reset count, so
        // later resets are told apart.
        resetAll();

        service = inference::InferenceService::acquire();
        registered = true;
        // registerStream is evaluated before the &&, so every channel is tried even after one
        // fails, and the cleanup below can unregister all of them alike.
        for (size_t c = 0; c < engines.size() && c < channels.size(); ++c)
            registered = service->registerStream (*channels[c].requests) && registered;
        if (! registered)
        {
            // Without a worker for every channel nothing is handed off.
            for (size_t c = 0; c < engines.size() && c < channels.size(); ++c)
                service->unregisterStream (*channels[c].requests);
            // With the service dropped and registered false, process never hands off and
            // inferenceService returns null.
            service.reset();
        }
    }

    void StreamingEngines::release() noexcept
    {
        // Queues are unregistered before they are destroyed below, so the worker stops touching
        // them first.
        if (service != nullptr)
            for (auto& channel : channels)
                if (channel.requests != nullptr)
                    service->unregisterStream (*channel.requests);
        registered = false;
        // Dropping the last hold on the service stops its worker.
        service.reset();
        // This destroys the request queues before the engines whose networks they were built from,
        // and clears tickets and reset counts.
        for (auto& channel : channels)
            channel = {};
        engines.clear();
        pairedRunner.reset();
    }

    std::int64_t StreamingEngines::requestsTakenBack() const noexcept
    {
        std::int64_t n = 0;
        for (const auto& channel : channels)
            n += channel.requests != nullptr ? channel.requests->takenBack() : 0;
        return n;
    }

    std::int64_t StreamingEngines::requestsTakenOver() const noexcept
    {
        std::int64_t n = 0;
        for (const auto& channel : channels)
            n += channel.requests != nullptr ? channel.requests->takenOver() : 0;
        return n;
    }

    std::int64_t StreamingEngines::resultsLate() const noexcept
    {
        std::int64_t n = 0;
        for (const auto& channel : channels)
            n += channel.requests != nullptr ? channel.requests->late() : 0;
        return n;
    }

    void StreamingEngines::resetAll() noexcept
    {
        for (size_t c = 0; c < engines.size(); ++c)
        {
            engines[c]->resetState();
            // Each reset is followed at once, cancelling the requests made before it.
            followResets ((int) c);
        }
    }

    void StreamingEngines::followResets (int c) noexcept
    {
        auto& channel = channels[(size_t) c];
        const auto resets = engines[(size_t) c]->resets();
        // Without a queue, or with an unchanged count, there is nothing to cancel.
        if (channel.requests == nullptr || resets == channel.resetsSeen)
            return;
        // The requests made so far belong to a history the engine dropped.
        channel.resetsSeen = resets;
        channel.requests->cancelAll();
        // Every ring slot goes back to an empty ticket, so no later lookup finds a request from
        // before the reset.
        channel.tickets.fill ({});
    }

    void StreamingEngines::process (float* const* channelData, int numChannels, int samples,
                                    float strength, float voiceProtect, bool resetFirst) noexcept
    {
        if (resetFirst)
            resetAll();

        for (auto& e : engines)
        {
            e->strength = strength;
            e->voiceProtect = voiceProtect;
        }

        // Only channels that exist on both sides run: one input channel gives k 1, six give k 2.
        const int k = std::min ({ numChannels, (int) engines.size(), engineCount });
        // The offload choice is made once per block, so every hop in it takes the same path.
        const bool handOff = registered && offloading.load (std::memory_order_relaxed);
        const auto thisThread = handOff ? platform::currentThreadTag() : 0;
        // Every queue learns the tag of the thread that will collect its results before any hop of
        // this block is submitted.
        if (handOff)
            for (int c = 0; c < k; ++c)
                if (channels[(size_t) c].requests != nullptr)
                    channels[(size_t) c].requests->collector.store (thisThread, std::memory_order_relaxed);
        // Only whole hops run; were hopSize 480, a block of 1000 samples would run offsets 0 and
        // 480 and leave the last 40 untouched.
        for (int offset = 0; offset + hopSize <= samples; offset += hopSize)
        {
            // Zero-initialised, so a skipped channel has an inactive hop and nothing submitted.
            float* frames[engineCount] {};
            ChannelEngine::Hop hops[engineCount] {};
            bool submitted[engineCount] {};

            for (int c = 0; c < k; ++c)
            {
                if (channelData[c] == nullptr)
                    continue;
                frames[c] = channelData[c] + offset;
                auto& engine = *engines[(size_t) c];
                auto& channel = channels[(size_t) c];
                try
                {
                    // Input and output are the same frame: the hop runs in place.
                    hops[c] = engine.beginHop (frames[c], frames[c]);
                }
                catch (...)
                {
                    // A throwing beginHop silences the frame and resets the engine, and nothing is
                    // submitted for it.
                    loseFrame (c, frames[c]);
                    continue;
                }
                // beginHop may reset the engine; following that before submitting keeps the new
                // ticket from being cancelled with the old ones.
                followResets (c);
                if (hops[c].makesRequest)
                {
                    // The mask keeps the frame number inside the ring, which works for a
                    // power-of-two ringSize; were it 8, frame 13 would use slot 5.
                    auto& ticket = channel.tickets[(size_t) (hops[c].frame & (ChannelEngine::ringSize - 1))];
                    ticket = channel.requests->submit (engine.erbFeatures.data(), engine.complexFeatures.data());
                    // An invalid ticket means no request was queued, so nothing is run or notified
                    // for this channel.
                    submitted[c] = ticket.valid();
                }
            }

            // The worker only gets woken here; the audio thread does not wait for it.
            if (handOff)
            {
                for (int c = 0; c < k; ++c)
                    if (submitted[c])
                        service->notify (*channels[(size_t) c].requests);
            }
            else if (! (k == engineCount && submitted[0] && submitted[1]
                        && runPairNow (*channels[0].requests, *channels[1].requests)))
            {
                // When the pair cannot run together (one channel, a missing submission, no shared
                // runner or a queue already owned), each submitted request runs alone if it still
                // waits.
                for (int c = 0; c < k; ++c)
                    if (submitted[c])
                        channels[(size_t) c].requests->runNowIfWaiting (channels[(size_t) c].tickets[(size_t) (hops[c].frame & (ChannelEngine::ringSize - 1))]);
            }

            // The results of two hops back, needed now. Those nobody has
            // taken yet run here, both channels in one pass when they can;
            // with the worker behind, together with every stream of this
            // thread's other instances that waits as long.
            const auto ticketFor = [this, &hops] (int c) {
                // The slot of the frame two hops back, whose result finishHop needs now.
                return channels[(size_t) c].tickets[(size_t) ((hops[c].frame - 2) & (ChannelEngine::ringSize - 1))];
            };
            // Batching is tried only when both channels need a result this hop and neither has
            // been taken yet.
            if (k == engineCount && hops[0].needsResult && hops[1].needsResult
                && channels[0].requests->isWaiting (ticketFor (0)) && channels[1].requests->isWaiting (ticketFor (1)))
            {
                const inference::StreamRequests* own[] { channels[0].requests.get(), channels[1].requests.get() };
                // On the worker path, queued requests of this thread are first run here in one
                // batch; a count of 0 falls back to the pair run.
                const bool ranBatched = handOff && service->runBehindOnThisThread (thisThread, own, 2) > 0;
                if (! ranBatched && runPairNow (*channels[0].requests, *channels[1].requests))
                {
                    // Only a pair run made here counts as taken back.
                    channels[0].requests->noteTakenBack();
                    channels[1].requests->noteTakenBack();
                }
            }

            for (int c = 0; c < k; ++c)
            {
                // Skipped or lost channels have nothing to finish.
                if (! hops[c].active)
                    continue;
                auto& engine = *engines[(size_t) c];
                // A hop that needs no result is finished as answered.
                bool answered = true;
                if (hops[c].needsResult)
                {
                    const auto ticket = ticketFor (c);
                    // The result lands in the engine's gains and coefficients for the frame two
                    // hops back.
                    const auto outcome = channels[(size_t) c].requests->collect (ticket, engine.gainsFor (hops[c].frame - 2),
                                                                                   engine.coefsFor (hops[c].frame - 2));
                    // Any outcome but ok leaves the frame unanswered, yet only failed adds to the
                    // failed-frame count.
                    answered = outcome == StreamRequests::Outcome::ok;
                    if (outcome == StreamRequests::Outcome::failed)
                        failedFrameCount.fetch_add (1, std::memory_order_relaxed);
                }
                try
                {
                    engine.finishHop (frames[c], answered);
                }
                catch (...)
                {
                    // A throwing finishHop costs the frame as beginHop does.
                    loseFrame (c, frames[c]);
                }
                // finishHop may reset the engine too, so its reset count is followed again.
                followResets (c);
            }
        }
    }

    bool StreamingEngines::runPairNow (StreamRequests& a, StreamRequests& b) noexcept
    {
        if (pairedRunner == nullptr)
            return false;
        // Both queues must be owned; if the second refuses, the first is let go so neither stays
        // owned.
        if (! a.tryOwn())
            return false;
        if (! b.tryOwn())
        {
            a.disown();
            return false;
        }
        // claimNext gives null when the queue has no request waiting.
        auto* ra = a.claimNext();
        auto* rb = b.claimNext();
        if (ra != nullptr && rb != nullptr)
        {
            try
            {
                a.prepareStep (*ra);
                b.prepareStep (*rb);
                std::array<bool, 2> succeeded {};
                // One pass runs both streams, and succeeded reports each stream on its own.
                pairedRunner->runBothStreams ({ inference::StreamFrame { ra->erb.data(), ra->complex.data(), ra->gains.data(), ra->coefs.data() },
                                                inference::StreamFrame { rb->erb.data(), rb->complex.data(), rb->gains.data(), rb->coefs.data() } },
                                              succeeded);
                // A pass that ran but did not succeed for a stream is marked nonFinite, not
                // failed.
                StreamRequests::finish (*ra, succeeded[0] ? StreamRequests::Outcome::ok : StreamRequests::Outcome::nonFinite);
                StreamRequests::finish (*rb, succeeded[1] ? StreamRequests::Outcome::ok : StreamRequests::Outcome::nonFinite);
            }
            catch (...)
            {
                // A throw fails both requests, since the pass was shared.
                StreamRequests::finish (*ra, StreamRequests::Outcome::failed);
                StreamRequests::finish (*rb, StreamRequests::Outcome::failed);
            }
        }
        else
        {
            // With only one request claimed, that one runs alone.
            if (ra != nullptr) a.runAlone (*ra);
            if (rb != nullptr) b.runAlone (*rb);
        }
        a.disown();
        b.disown();
        // True once both queues were owned, whether or not either had a request to run.
        return true;
    }

    void StreamingEngines::loseFrame (int channel, float* frame) noexcept
    {
        // The lost frame comes out as silence, since the output is written in place.
        std::fill (frame, frame + hopSize, 0.0f);
        failedFrameCount.fetch_add (1, std::memory_order_relaxed);
        try
        {
            // A reset that throws is swallowed, because this function is noexcept.
            engines[(size_t) channel]->resetState();
        }
        catch (...)
        {
        }
        followResets (channel);
    }
}
