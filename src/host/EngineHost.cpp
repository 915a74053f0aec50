/*
 * Runs noise reduction on audio blocks, either through the run-time-loaded library (one state per
 * channel, grouped in state sets) or through streaming engines, picking one path per block. A
 * loader thread builds sets on request. Each request carries a ticket: slot + 1 in the low two
 * bits and a serial number above them. The loader publishes a finished set in pendingSet; the
 * audio thread takes it over, runs a warm-up phase and then a crossfade from the outgoing set, and
 * gives finished sets back through a lock-free retired stack that the loader frees. Sets change
 * hands by atomic exchange, so each set has one owner at a time.
 */
#include "host/EngineHost.h"
#include "inference/InferenceService.h"
#include "inference/StreamRequests.h"

#include <algorithm>
#include <memory>

namespace brevonix
{
    namespace
    {
        // Slots 0 to 2, so slot + 1 fits in the two ticket bits of requestSlotMask.
        constexpr int highestModelSlot = 2;
        // Sizes the scratch buffers up front; createStateSet replaces it with the frame length the
        // library reports.
        constexpr int libraryFrameLength = 480;
        // One library state per channel the processor feeds (at most two).
        constexpr int statesPerSet = 2;
        // A ticket with zero in these bits means no request is outstanding. Example: serial 5 for
        // slot 1 gives (5 << 2) | 2 = 22, and 22 & 3 = 2, which requestedModelIndex turns into
        // slot 1.
        constexpr std::uint64_t requestSlotMask = 3;

        // Strength scaled by 100 into the library's attenuation limit, never below 0.1: a strength
        // of 0.5 gives 50, a strength of 0 gives 0.1.
        float attenuationLimitFor (float strength) noexcept { return std::max (0.1f, strength * 100.0f); }
        // Voice protection of 1 gives a post-filter beta of 0; voice protection of 0 gives 0.05.
        float postFilterBetaFor (float voiceProtect) noexcept { return (1.0f - voiceProtect) * 0.05f; }
    }

    EngineHost::EngineHost()
    {
        // The scratch buffers are filled to the default frame length here, so processLibraryFrames
        // only resizes them for a library with longer frames.
        passThroughDelay.prepare (statesPerSet, libraryDelaySamples);
        for (int c = 0; c < 2; ++c)
            for (auto* scratch : { &inputScratch[c], &oldOutputScratch[c], &newOutputScratch[c], &delayedScratch[c] })
                scratch->assign (libraryFrameLength, 0.0f);
    }

    EngineHost::~EngineHost()
    {
        // Stops the loader thread and frees every set that is still held.
        shutdown();
    }

    bool EngineHost::bindLibrary (const std::string& path)  { return library.bind (path); }
    bool EngineHost::isLibraryBound() const noexcept       { return library.isBound(); }
    bool EngineHost::hasLiveSet() const noexcept           { return liveSet.load() != nullptr; }

    void EngineHost::prepare (double, int, int channels)
    {
        // The sample rate and block size are not used. The delay gets at least statesPerSet
        // channels and enough for every host channel, because every channel may pass through it.
        numChannels = std::max (1, channels);
        passThroughDelay.prepare (std::max (statesPerSet, numChannels), libraryDelaySamples);
        prepared = true;
    }

    void EngineHost::processFrames (float* const* channelData, int channels, int samples) noexcept
    {
        if (! prepared || channelData == nullptr)
            return;

        // The loader thread cannot read strength directly; it builds new sets with the attenuation
        // limit taken from this copy.
        strengthForLoader.store (strength, std::memory_order_relaxed);

        // Streaming runs only when it was asked for and its engines were built. streamingRanLast
        // records the path, so a return to the library path first clears the library's old audio.
        if (useStreamingModels.load (std::memory_order_relaxed) && streamingReady)
        {
            streamingRanLast = true;
            processStreamingFrames (channelData, channels, samples);
            return;
        }

        if (streamingRanLast)
        {
            streamingRanLast = false;
            restartLibraryStream();
        }
        processLibraryFrames (channelData, channels, samples);
    }

    // Back from the streaming path, the library states and the delay still
    // hold audio from before it ran: played now, it would be heard again.
    void EngineHost::restartLibraryStream() noexcept
    {
        passThroughDelay.clear();
        DfStateSet* live = liveSet.load (std::memory_order_acquire);
        // Without a reset entry point the library states keep their earlier audio; only the delay
        // is cleared.
        if (live == nullptr || ! library.isBound() || library.reset == nullptr)
            return;
        for (auto* state : live->states)
            if (state != nullptr)
                library.reset (state);
    }


    void EngineHost::prepareAhead (int blocksBeforeFrame) noexcept
    {
        // Nothing is prepared when the streaming path will run, because the library states are not
        // used then.
        if (! prepared || library.prepareFrames == nullptr || ! library.isBound()
            || (useStreamingModels.load (std::memory_order_relaxed) && streamingReady))
            return;
        // Only the set that runs now; one taken over at the next frame starts
        // without (its first frame does the work itself).
        DfStateSet* live = liveSet.load (std::memory_order_acquire);
        // During a crossfade the outgoing set also processes every frame, so it is prepared too.
        for (DfStateSet* set : { live, retiringSet })
        {
            if (set == nullptr || set->states.empty())
                continue;
            DFState* states[2] {};
            int n = 0;
            // Gathers at most two non-null states, only for the channels the processor feeds.
            for (int c = 0; c < std::min (numChannels, (int) set->states.size()) && n < 2; ++c)
                if (set->states[(size_t) c] != nullptr)
                    states[n++] = set->states[(size_t) c];
            library.prepareAhead (states, n, blocksBeforeFrame);
        }
    }

    void EngineHost::setModelPath (int slot, const std::string& path)
    {
        if (slot < 0 || slot > highestModelSlot)
            return;
        // The lock is needed because requestModel reads modelPaths under the same mutex.
        const std::lock_guard<std::mutex> lock (loaderMutex);
        modelPaths[slot] = path;
    }

    std::string EngineHost::getModelPath (int slot) const
    {
        if (slot < 0 || slot > highestModelSlot)
            return {};
        const std::lock_guard<std::mutex> lock (loaderMutex);
        return modelPaths[slot];
    }

    bool EngineHost::createEngines (const std::string& encoderPath, const std::string& erbDecoderPath, const std::string& dfDecoderPath)
    {
        // Once the engines are built, later calls return true without building them again.
        if (streamingReady.load (std::memory_order_acquire))
            return true;
        // Published after the engines are complete: whoever sees it set may use them.
        const bool built = streamingEngines.create (encoderPath, erbDecoderPath, dfDecoderPath);
        streamingReady.store (built, std::memory_order_release);
        return built;
    }

    void EngineHost::processStreamingFrames (float* const* channelData, int channels, int samples) noexcept
    {
        // A library crossfade cut short by the switch will not go on: its outgoing
        // set is retired, and the loader woken to free it.
        if (retiringSet != nullptr)
        {
            // retire pushes the set and wakes the loader, which frees it; the audio thread frees
            // nothing itself.
            retire (retiringSet);
            retiringSet = nullptr;
            crossfadeFramesLeft = 0;
            crossfadePhase = 0;
        }

        // The exchange takes the reset flag set by enterStreamingPath exactly once, so the engines
        // reset only on the first streaming block after it.
        const bool resetFirst = streamingResetPending.exchange (false);
        streamingEngines.process (channelData, channels, samples, strength, voiceProtect, resetFirst);
    }

    void EngineHost::shutdown()
    {
        // The quit flag is set under the loader mutex and the loader is then woken and joined.
        // After the join no other thread can touch the sets freed below.
        if (loaderThread.joinable())
        {
            {
                const std::lock_guard<std::mutex> lock (loaderMutex);
                quitRequested = true;
            }
            loaderWake.signal();
            loaderThread.join();
        }

        freeStateSet (pendingSet.exchange (nullptr));
        freeStateSet (retiringSet);
        retiringSet = nullptr;
        freeStateSet (liveSet.exchange (nullptr));
        drainRetired();

        crossfadePhase = 0;
        crossfadeFramesLeft = 0;
        // Clears only the slot bits; the serial stays, so later tickets keep counting up.
        requestTicket.store (requestTicket.load() & ~requestSlotMask);
        prepared = false;
    }

    // ------------------------------------------------------------------ library path: sets

    bool EngineHost::installInitialSet (int slot, const std::string& path)
    {
        // Builds a set on the calling thread and makes it live at once, with no crossfade and no
        // loader.
        if (! library.isBound() || slot < 0 || slot > highestModelSlot)
            return false;

        setModelPath (slot, path);

        DfStateSet* set = createStateSet (slot, path, attenuationLimitFor (strength));
        if (set == nullptr)
            return false;

        // The new states get the current strength and voice protection before they first run.
        pushLibraryParameters (*set, (int) set->states.size());

        if (retiringSet != nullptr)
        {
            retire (retiringSet);
            retiringSet = nullptr;
        }
        crossfadePhase = 0;
        crossfadeFramesLeft = 0;

        // The old live set and any set built for a switch are freed directly here, not retired.
        freeStateSet (liveSet.exchange (set));
        freeStateSet (pendingSet.exchange (nullptr));
        // Any outstanding request is dropped, since the set just installed takes its place.
        requestTicket.store (requestTicket.load() & ~requestSlotMask);
        return true;
    }

    DfStateSet* EngineHost::createStateSet (int slot, const std::string& path, float attenuationLimit)
    {
        // An empty path or an unbound library gives no set, so callers see a null result.
        if (! library.isBound() || library.create == nullptr || path.empty())
            return nullptr;

        std::unique_ptr<DfStateSet> set;
        // If allocation fails, the exception is caught here and the caller gets null.
        try
        {
            set = std::make_unique<DfStateSet>();
            set->states.assign (statesPerSet, nullptr);
        }
        catch (...)
        {
            return nullptr;
        }

        set->frameLength = libraryFrameLength;
        set->modelSlot = slot;

        // If any state cannot be created, the states made so far are freed; freeStateSet skips the
        // null entries that remain.
        for (auto& state : set->states)
        {
            state = library.create (path.c_str(), attenuationLimit, nullptr);
            if (state == nullptr)
            {
                freeStateSet (set.release());
                return nullptr;
            }
        }

        // The first state's frame length replaces the default for the whole set.
        set->frameLength = library.getFrameLength (set->states[0]);
        return set.release();
    }

    void EngineHost::freeStateSet (DfStateSet* set) noexcept
    {
        if (set == nullptr)
            return;

        for (auto* state : set->states)
            if (state != nullptr)
                library.freeState (state);

        delete set;
    }

    void EngineHost::pushRetired (DfStateSet* set) noexcept
    {
        // A lock-free stack push: the set is linked to the head seen last, and the
        // compare-exchange retries with the updated head until no other push came in between.
        DfStateSet* head = retiredStack.load (std::memory_order_relaxed);
        do
        {
            set->next = head;
        }
        while (! retiredStack.compare_exchange_weak (head, set, std::memory_order_release, std::memory_order_relaxed));
    }

    void EngineHost::retire (DfStateSet* set) noexcept
    {
        pushRetired (set);
        loaderWake.signal();
    }

    void EngineHost::drainRetired() noexcept
    {
        // Takes the whole stack in one exchange, so sets retired while this loop frees others
        // start a new stack for the next drain.
        DfStateSet* set = retiredStack.exchange (nullptr, std::memory_order_acquire);
        while (set != nullptr)
        {
            DfStateSet* next = set->next;
            freeStateSet (set);
            set = next;
        }
    }

    // ------------------------------------------------------------------ library path: requests

    void EngineHost::requestModel (int slot)
    {
        // A request needs a valid slot, a stored path and a usable wake object.
        if (slot < 0 || slot > highestModelSlot || getModelPath (slot).empty() || ! loaderWake.isValid())
            return;

        // The loader thread is started on the first request; quitRequested is cleared in case an
        // earlier shutdown set it.
        if (! loaderThread.joinable())
        {
            {
                const std::lock_guard<std::mutex> lock (loaderMutex);
                quitRequested = false;
            }
            try
            {
                loaderThread = std::thread ([this] { loaderLoop(); });
            }
            catch (...)
            {
                return;   // no thread, no switch: the live set stays
            }
        }

        // The serial goes into the upper bits and slot + 1 into the lower two, as in the example
        // at requestSlotMask.
        const std::uint64_t ticket = (++requestSerial << 2) | (std::uint64_t) (slot + 1);
        // The ticket is stored before the loader's fields, so isSwitching reports the switch at
        // once.
        requestTicket.store (ticket);

        {
            // A request the loader has not yet taken is overwritten, so only the latest slot is
            // built.
            const std::lock_guard<std::mutex> lock (loaderMutex);
            requestSlot = slot;
            requestSlotTicket = ticket;
            requestPath = modelPaths[slot];
            requestPending = true;
        }
        loaderWake.signal();
    }

    void EngineHost::resetStreamingNow() noexcept
    {
        // The pending flag is cleared first, so the next streaming block does not reset the
        // engines a second time.
        streamingResetPending.store (false);
        streamingEngines.resetNow();
    }

    bool EngineHost::startAfresh() noexcept
    {
        resetStreamingNow();
        passThroughDelay.clear();

        // A set built for a switch becomes the only one now, with no crossfade.
        if (DfStateSet* incoming = pendingSet.exchange (nullptr))
        {
            if (DfStateSet* previous = liveSet.exchange (incoming))
                retire (previous);
            // The request is cleared only if no newer request has replaced it.
            clearRequestIf (incoming->requestTicket);
        }
        if (retiringSet != nullptr)
        {
            retire (retiringSet);
            retiringSet = nullptr;
        }
        crossfadePhase = 0;
        crossfadeFramesLeft = 0;

        DfStateSet* live = liveSet.load (std::memory_order_acquire);
        if (live == nullptr || ! library.isBound())
            return true;
        // Returns false when the live states cannot be reset; they then keep their earlier audio.
        if (library.reset == nullptr)
            return false;
        for (auto* state : live->states)
            if (state != nullptr)
                library.reset (state);
        return true;
    }

    void EngineHost::enterStreamingPath()
    {
        // The reset is asked for before streaming is turned on, so the first streaming block
        // starts from reset engines.
        streamingResetPending.store (true);
        useStreamingModels.store (true);

        // The library path's request is no longer wanted: a build not started is
        // dropped, one under way is discarded when done (it checks for an
        // outstanding request), one already pending is freed by the loader.
        requestTicket.store (requestTicket.load() & ~requestSlotMask);
        if (! loaderThread.joinable())
            return;
        {
            const std::lock_guard<std::mutex> lock (loaderMutex);
            requestPending = false;
            // The tidy flag has the loader free a pending set whose ticket no longer matches the
            // request.
            tidyRequested = true;
        }
        loaderWake.signal();
    }

    int EngineHost::requestedModelIndex() const noexcept
    {
        // Gives -1 when the slot bits are zero, meaning no request is outstanding.
        return (int) (requestTicket.load() & requestSlotMask) - 1;
    }

    bool EngineHost::hasOutstandingRequest() const noexcept
    {
        return (requestTicket.load() & requestSlotMask) != 0;
    }

    bool EngineHost::isSwitching() const noexcept
    {
        // Library sets left from before do not make the streaming path switch.
        if (useStreamingModels.load() && streamingReady)
            return streamingResetPending.load();

        // A switch lasts from the request, through the pending set, to the end of both crossfade
        // phases.
        return requestedModelIndex() >= 0
            || pendingSet.load() != nullptr
            || crossfadePhase.load() != 0;
    }

    void EngineHost::freeStalePendingSet() noexcept
    {
        DfStateSet* set = pendingSet.exchange (nullptr);
        if (set == nullptr)
            return;
        // Since the slot bits have just been cleared, a set built for an earlier request no longer
        // matches and is freed. A matching set is put back, and whatever the exchange returns
        // (null unless another set was published) is freed instead.
        if (set->requestTicket == requestTicket.load())
            set = pendingSet.exchange (set);   // still the one asked for; only this thread publishes
        freeStateSet (set);
    }

    void EngineHost::clearRequestIf (std::uint64_t ticket) noexcept
    {
        // A newer request keeps the switch going.
        requestTicket.compare_exchange_strong (ticket, ticket & ~requestSlotMask);
    }

    bool EngineHost::takeLoaderWork (int& slot, std::uint64_t& ticket, std::string& path, bool& build, bool& tidy) noexcept
    {
        try
        {
            const std::lock_guard<std::mutex> lock (loaderMutex);
            // A pending request is still taken before the loader quits.
            if (quitRequested && ! requestPending)
                return false;

            tidy = tidyRequested;
            tidyRequested = false;
            build = requestPending;
            if (build)
            {
                slot = requestSlot;
                ticket = requestSlotTicket;
                requestPending = false;
                // Swapping moves the path out without a copy and leaves requestPath holding the
                // empty local string.
                path.swap (requestPath);
            }
        }
        catch (...)
        {
            // The lock could not be taken: nothing was read, so the next wake tries again.
            build = tidy = false;
        }
        return true;
    }

    void EngineHost::loaderLoop() noexcept
    {
        for (;;)
        {
            // Every wake drains the retired sets, so an outgoing set is freed as
            // soon as the audio thread lets go of it.
            loaderWake.wait();

            int slot = -1;
            std::uint64_t ticket = 0;
            std::string path;
            bool build = false, tidy = false;
            if (! takeLoaderWork (slot, ticket, path, build, tidy))
            {
                // When quitting, the loader frees the set nobody took and every retired set.
                freeStateSet (pendingSet.exchange (nullptr));
                drainRetired();
                return;
            }

            if (tidy)
                freeStalePendingSet();
            // Runs on every wake, so retired sets are freed soon after the audio thread lets go of
            // them.
            drainRetired();

            if (! build)
                continue;

            DfStateSet* set = nullptr;
            if (slot >= 0 && slot <= highestModelSlot)
                set = createStateSet (slot, path, attenuationLimitFor (strengthForLoader.load (std::memory_order_relaxed)));

            if (set == nullptr)
            {
                // On a failed build, the request is cleared if it is still this one, so
                // isSwitching stops reporting a switch.
                clearRequestIf (ticket);
                continue;
            }

            // Withdrawn while building (the streaming path took over): nobody will take it.
            if (! hasOutstandingRequest())
            {
                freeStateSet (set);
                continue;
            }

            // The ticket lets the takeover clear exactly this request and leave a newer one
            // outstanding.
            set->requestTicket = ticket;
            // A set built earlier and never taken over is superseded by this one.
            freeStateSet (pendingSet.exchange (set));
        }
    }

    // ------------------------------------------------------------------ library path: audio thread

    void EngineHost::processLibraryFrames (float* const* channelData, int channels, int samples) noexcept
    {
        if (channels <= 0 || samples <= 0)
            return;

        if (! library.isBound())
        {
            // With no library the audio is only delayed.
            passThroughDelayed (channelData, channels, 0, samples);
            return;
        }

        // The takeover comes first, so this block already runs the newest set.
        takeOverPendingSet();

        DfStateSet* live = liveSet.load (std::memory_order_acquire);
        if (live == nullptr || live->states.empty() || live->frameLength < 1)
        {
            passThroughDelayed (channelData, channels, 0, samples);
            return;
        }

        const int k = std::min (channels, (int) live->states.size());
        // Parameters are pushed every block, to both the live and the outgoing set, so changes
        // take effect on the next frame.
        pushLibraryParameters (*live, k);
        if (retiringSet != nullptr)
            pushLibraryParameters (*retiringSet, k);

        const int frameLength = live->frameLength;
        // A block shorter than one frame is delayed but not processed: a 256-sample block with
        // 480-sample frames passes through unchanged apart from the delay.
        if (frameLength > samples)
        {
            passThroughDelayed (channelData, channels, 0, samples);
            return;
        }

        if ((int) inputScratch[0].size() < frameLength)
        {
            // Only a library with frames longer than ours gets here; it allocates once.
            for (int c = 0; c < 2; ++c)
                for (auto* scratch : { &inputScratch[c], &oldOutputScratch[c], &newOutputScratch[c], &delayedScratch[c] })
                    scratch->resize ((size_t) frameLength, 0.0f);
        }

        int offset = 0;
        // Whole frames are processed in place and the rest is delayed. Example: 1000 samples with
        // 480-sample frames gives frames at offsets 0 and 480, and the last 40 samples pass
        // through.
        for (; offset + frameLength <= samples; offset += frameLength)
        {
            if (crossfadePhase.load (std::memory_order_relaxed) == 0 || retiringSet == nullptr)
                processLibraryFrame (*live, channelData, channels, offset, frameLength);
            else
                crossfadeLibraryFrame (*live, *retiringSet, channelData, channels, offset, frameLength);
        }

        if (offset < samples)
            passThroughDelayed (channelData, channels, offset, samples - offset);
    }

    void EngineHost::takeOverPendingSet() noexcept
    {
        DfStateSet* incoming = pendingSet.exchange (nullptr);
        if (incoming == nullptr)
            return;

        if (retiringSet != nullptr)
            retire (retiringSet);   // an unfinished crossfade: its outgoing set goes now

        // The old live set becomes the outgoing set. Phase 1 plays only its output for
        // warmUpFrames while the new set warms up; phase 2 then blends over crossfadeFrames. With
        // no previous set there is no crossfade.
        retiringSet = liveSet.exchange (incoming);
        crossfadeFramesLeft = retiringSet != nullptr ? warmUpFrames : 0;
        crossfadePhase = retiringSet != nullptr ? 1 : 0;
        clearRequestIf (incoming->requestTicket);
    }

    void EngineHost::pushLibraryParameters (DfStateSet& set, int channels) noexcept
    {
        const float attenuationLimit = attenuationLimitFor (strength);
        const float beta = postFilterBetaFor (voiceProtect);
        const int count = std::min (channels, (int) set.states.size());

        for (int c = 0; c < count; ++c)
        {
            if (auto* state = set.states[(size_t) c])
            {
                library.setAttenLim (state, attenuationLimit);
                library.setPostFilterBeta (state, beta);
            }
        }
    }

    void EngineHost::passThroughDelayed (float* const* channelData, int channels, int offset, int samples) noexcept
    {
        for (int c = 0; c < channels; ++c)
            if (float* x = channelData[c])
                passThroughDelay.process (c, x + offset, x + offset, samples);
    }

    void EngineHost::processStates (DFState* const* states, const float* const* inputs, float* const* outputs, int count) noexcept
    {
        // The library's own multi-state call runs both channels in one pass
        // of its networks; any other library goes state by state.
        if (library.processFrames != nullptr && count > 1)
        {
            DFState* present[2];
            const float* in[2];
            float* out[2];
            int n = 0;
            for (int c = 0; c < count; ++c)
                if (states[c] != nullptr)
                {
                    present[n] = states[c];
                    in[n] = inputs[c];
                    out[n++] = outputs[c];
                }
            if (n > 1)
            {
                library.processFrames (present, n, in, out, nullptr);
                return;
            }
        }
        for (int c = 0; c < count; ++c)
            if (states[c] != nullptr)
                library.processFrame (states[c], const_cast<float*> (inputs[c]), outputs[c]);
    }

    void EngineHost::processLibraryFrame (DfStateSet& live, float* const* channelData, int channels, int offset, int frameLength) noexcept
    {
        // Capped at 2 to match the fixed arrays below.
        const int k = std::min ({ channels, (int) live.states.size(), 2 });

        DFState* states[2] {};
        const float* inputs[2] {};
        float* outputs[2] {};
        for (int c = 0; c < k; ++c)
        {
            if (channelData[c] != nullptr)
            {
                states[c] = live.states[(size_t) c];
                inputs[c] = channelData[c] + offset;
                // Output goes to scratch, because the input is still needed to feed the delay
                // before the channel is overwritten.
                outputs[c] = newOutputScratch[c].data();
            }
        }
        processStates (states, inputs, outputs, k);

        for (int c = 0; c < channels; ++c)
        {
            float* x = channelData[c];
            if (x == nullptr)
                continue;
            x += offset;

            // Channels beyond the set's states, or with no state, go through the delay.
            if (c >= k || states[c] == nullptr)
            {
                passThroughDelay.process (c, x, x, frameLength);
                continue;
            }

            // The input is still written into the delay, so its history stays current for any
            // later pass-through.
            passThroughDelay.write (c, x, frameLength);
            std::copy_n (newOutputScratch[c].data(), frameLength, x);
        }
    }

    void EngineHost::crossfadeLibraryFrame (DfStateSet& live, DfStateSet& retiring, float* const* channelData,
                                            int channels, int offset, int frameLength) noexcept
    {
        const int k = std::min ({ channels, (int) live.states.size(), 2 });
        const int phase = crossfadePhase.load (std::memory_order_relaxed);

        DFState* liveStates[2] {};
        DFState* outgoingStates[2] {};
        const float* inputs[2] {};
        float* newOutputs[2] {};
        float* oldOutputs[2] {};
        for (int c = 0; c < k; ++c)
        {
            float* x = channelData[c];
            if (x == nullptr)
                continue;
            // The input is copied out, because both sets read it and the channel is overwritten
            // afterwards.
            float* input = inputScratch[c].data();
            std::copy_n (x + offset, frameLength, input);
            // The delayed input is used in place of the output of any missing state on either
            // side.
            passThroughDelay.process (c, input, delayedScratch[c].data(), frameLength);

            liveStates[c] = live.states[(size_t) c];
            outgoingStates[c] = c < (int) retiring.states.size() ? retiring.states[(size_t) c] : nullptr;
            inputs[c] = input;
            newOutputs[c] = newOutputScratch[c].data();
            oldOutputs[c] = oldOutputScratch[c].data();
        }
        processStates (liveStates, inputs, newOutputs, k);
        // Both sets process the same input every frame, so the outgoing set stays in step until it
        // is retired.
        processStates (outgoingStates, inputs, oldOutputs, k);

        for (int c = 0; c < channels; ++c)
        {
            float* x = channelData[c];
            if (x == nullptr)
                continue;
            x += offset;

            if (c >= k)
            {
                passThroughDelay.process (c, x, x, frameLength);
                continue;
            }

            const float* delayed = delayedScratch[c].data();
            float* newOut = newOutputScratch[c].data();
            float* oldOut = oldOutputScratch[c].data();
            if (liveStates[c] == nullptr)
                std::copy_n (delayed, frameLength, newOut);
            if (outgoingStates[c] == nullptr)
                std::copy_n (delayed, frameLength, oldOut);

            if (phase == 1)
            {
                // Phase 1 plays only the outgoing output; the new set runs but is not heard.
                std::copy_n (oldOut, frameLength, x);
            }
            else
            {
                // A linear ramp from t to u across the frame. With crossfadeFrames = 4: the first
                // frame has left = 4, giving t = 0 and u = 0.25; the last has left = 1, giving t =
                // 0.75 and u = 1, so it ends on the new output.
                const float t = (float) (crossfadeFrames - crossfadeFramesLeft) / (float) crossfadeFrames;
                const float u = (float) (crossfadeFrames + 1 - crossfadeFramesLeft) / (float) crossfadeFrames;
                const float step = (u - t) / (float) frameLength;
                for (int i = 0; i < frameLength; ++i)
                    x[i] = oldOut[i] + (t + step * (float) i) * (newOut[i] - oldOut[i]);
            }
        }

        if (--crossfadeFramesLeft > 0)
            return;

        if (phase == 1)
        {
            // The warm-up has ended; the blend starts on the next frame.
            crossfadePhase = 2;
            crossfadeFramesLeft = crossfadeFrames;
        }
        else
        {
            // The crossfade has ended; the outgoing set goes to the loader to be freed.
            retire (retiringSet);
            retiringSet = nullptr;
            crossfadePhase = 0;
        }
    }
}

// What the process's inference workers have done, for a benchmark that hosts
// the built plug-in and cannot reach its objects otherwise: requests run by
// the workers, run by audio threads because no worker had taken them in time,
// results an audio thread waited for, the largest group run in one pass,
// requests an audio thread ran while a worker was still running them, and the
// workers' results dropped for that, and the workers' passes.
#if defined (_WIN32)
 #define BREVONIX_EXPORT __declspec (dllexport)
#else
 #define BREVONIX_EXPORT __attribute__ ((visibility ("default")))
#endif
// Copies the counters in the order listed above, up to count and never more than 7; slots of out
// beyond 7 are left as they were.
extern "C" BREVONIX_EXPORT void brevonix_inference_counters (long long* out, int count) noexcept
{
    using namespace brevonix::inference;
    const long long values[] { InferenceService::requestsRunInProcess(), StreamRequests::takenBackInProcess(),
                               StreamRequests::lateInProcess(), InferenceService::largestBatchInProcess(),
                               StreamRequests::takenOverInProcess(), InferenceService::resultsDroppedInProcess(),
                               InferenceService::passesInProcess() };
    for (int i = 0; i < count && i < 7; ++i)
        out[i] = values[i];
}
