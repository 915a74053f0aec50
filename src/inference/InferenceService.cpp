/*
 * Runs streams' queued network requests on a pool of worker threads and batches the requests whose
 * streams share one ModelSessions. acquire hands out a single live service per process, kept only
 * while some owner holds it. registerStream assigns each stream to a worker in turn. Submitters
 * call notify, and each worker waits, claims the next request of every waiting stream, groups the
 * requests by sessions and runs them through per-worker runners. An audio thread whose requests
 * fall behind calls runBehindOnThisThread, which picks its streams out of the registry and runs
 * them on shared host runners instead. Process-wide counters sum the figures of every service.
 */
#include "InferenceService.h"
#include "ModelRunner.h"
#include "ModelSessions.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <xmmintrin.h>

namespace brevonix::inference
{
    namespace
    {
        // Guards both currentService and defaults.
        std::mutex& serviceLock()
        {
            static std::mutex lock;
            return lock;
        }

        // Held weakly: the service lives only while an owner holds it. Once the last owner lets
        // go, the next acquire builds a new service from the current defaults.
        std::weak_ptr<InferenceService>& currentService()
        {
            static std::weak_ptr<InferenceService> service;
            return service;
        }

       #ifndef BREVONIX_INFERENCE_WORKERS
        // The default of -1 means one worker per core.
        #define BREVONIX_INFERENCE_WORKERS -1
       #endif

        InferenceService::Settings& defaults()
        {
            static InferenceService::Settings settings = [] {
                InferenceService::Settings s;
                // Negative: one per core. The workers run below the host's
                // audio threads, so they take only what those leave; with a
                // core kept out, two dozen instances on two cores outran the
                // one worker and their audio threads had to run the rest.
                s.workers = BREVONIX_INFERENCE_WORKERS >= 0 ? BREVONIX_INFERENCE_WORKERS
                                                            : std::max (1, (int) std::thread::hardware_concurrency());
                return s;
            }();
            return settings;
        }

        // These totals span every service started in the process. Increments are relaxed, and the
        // getters read with the default ordering.
        std::atomic<std::int64_t> startedServices { 0 };
        std::atomic<std::int64_t> processRequests { 0 }, processDropped { 0 }, processPasses { 0 };
        std::atomic<int> processLargestBatch { 0 };

        // On a failed exchange, compare_exchange_weak reloads seen, so the loop ends once the
        // store succeeds or value no longer exceeds the stored number. With 3 stored, a value of 5
        // stores 5; a value of 2 never enters the loop.
        void raiseTo (std::atomic<int>& largest, int value) noexcept
        {
            int seen = largest.load (std::memory_order_relaxed);
            while (value > seen && ! largest.compare_exchange_weak (seen, value))
            {
            }
        }
    }

    std::shared_ptr<InferenceService> InferenceService::acquire()
    {
        const std::lock_guard<std::mutex> guard (serviceLock());
        if (auto live = currentService().lock())
            return live;
        // Defaults are read under the same lock setDefaultSettings takes, so a change applies to
        // services made after it, not to a live one.
        auto service = std::make_shared<InferenceService> (defaults());
        currentService() = service;
        return service;
    }

    void InferenceService::setDefaultSettings (const Settings& settings)
    {
        const std::lock_guard<std::mutex> guard (serviceLock());
        defaults() = settings;
    }

    InferenceService::Settings InferenceService::defaultSettings()
    {
        const std::lock_guard<std::mutex> guard (serviceLock());
        return defaults();
    }

    std::int64_t InferenceService::requestsRunInProcess() noexcept { return processRequests.load(); }
    std::int64_t InferenceService::passesInProcess() noexcept      { return processPasses.load(); }
    std::int64_t InferenceService::resultsDroppedInProcess() noexcept { return processDropped.load(); }
    int InferenceService::largestBatchInProcess() noexcept         { return processLargestBatch.load(); }

    std::int64_t InferenceService::servicesStarted() noexcept
    {
        return startedServices.load();
    }

    InferenceService::InferenceService (const Settings& s)
        : settings (s)
    {
        startedServices.fetch_add (1);
        // The worker count is clamped to 0..8: 16 cores give 8 workers. With zero workers,
        // registerStream refuses every stream.
        const int count = std::clamp (settings.workers, 0, 8);
        for (int i = 0; i < count; ++i)
            workers.push_back (std::make_unique<Worker>());
        // Workers are held by unique_ptr, so w stays valid. All of them exist before any thread
        // starts.
        for (auto& worker : workers)
        {
            auto* w = worker.get();
            w->thread = std::thread ([this, w] { workerLoop (*w); });
        }
    }

    InferenceService::~InferenceService()
    {
        // Set before the posts, so each woken worker sees it and leaves its loop before being
        // joined.
        stopping.store (true);
        for (auto& worker : workers)
        {
            worker->wake.signal();
            if (worker->thread.joinable())
                worker->thread.join();
        }
    }

    InferenceService::Worker* InferenceService::workerOf (const StreamRequests& stream) noexcept
    {
        const int index = stream.workerIndex.load (std::memory_order_relaxed);
        // A stream that was never registered, or has been unregistered, holds -1 and maps to no
        // worker.
        return index >= 0 && index < (int) workers.size() ? workers[(std::size_t) index].get() : nullptr;
    }

    bool InferenceService::registerStream (StreamRequests& stream) noexcept
    {
        if (workers.empty())
            return false;
        try
        {
            // Assigns workers round-robin: with 3 workers, streams go to 0, 1, 2, 0 and so on.
            const int index = nextWorker.fetch_add (1) % (int) workers.size();
            auto& worker = *workers[(std::size_t) index];
            const auto batchable = stream.networkStep().batchableStream();

            // The worker's runner for these sessions is made here, not in a pass.
            std::unique_ptr<ModelRunner> runner;
            if (batchable.runner != nullptr && batchable.runner->sharedSessions() != nullptr)
            {
                const auto* key = batchable.runner->sharedSessions().get();
                bool present = false;
                {
                    const std::lock_guard<std::mutex> guard (worker.lock);
                    present = worker.batchRunners.count (key) > 0;
                }
                // The runner is built outside the lock. Two registrations for the same sessions
                // may both build one, and the recheck before emplace keeps the first.
                if (! present)
                {
                    runner = std::make_unique<ModelRunner> (ModelSessions::maxStreams);
                    runner->attachSessions (batchable.runner->sharedSessions());
                }
            }
            {
                const std::lock_guard<std::mutex> guard (worker.lock);
                if (runner != nullptr && worker.batchRunners.count (runner->sharedSessions().get()) == 0)
                    worker.batchRunners.emplace (runner->sharedSessions().get(), std::move (runner));
                worker.streams.push_back (&stream);
                // runPass claims at most one request per stream, so this reserve keeps its
                // push_back from allocating during a pass.
                worker.claimed.reserve (worker.streams.size());
                stream.workerIndex.store (index, std::memory_order_release);
            }
            if (batchable.runner != nullptr && batchable.runner->sharedSessions() != nullptr)
            {
                // Optional: without them, a late request runs alone, as before.
                try
                {
                    addHostRunners (batchable.runner->sharedSessions());
                }
                catch (...)
                {
                }
                // The stream takes the first empty slot. When every slot is taken, it stays out of
                // the registry and runBehindOnThisThread never sees it.
                for (auto& slot : registry)
                {
                    StreamRequests* empty = nullptr;
                    if (slot.compare_exchange_strong (empty, &stream))
                        break;
                }
            }
            return true;
        }
        catch (...)
        {
            return false;
        }
    }

    void InferenceService::unregisterStream (StreamRequests& stream) noexcept
    {
        // Out of the registry first; then no audio thread looks at it once
        // those looking now are done.
        for (auto& slot : registry)
        {
            auto* expected = &stream;
            if (slot.compare_exchange_strong (expected, nullptr))
            {
                // Waits until no runBehindOnThisThread is in progress. A scan that started before
                // the removal may still hold the stream.
                while (scanners.load() != 0)
                    std::this_thread::sleep_for (std::chrono::microseconds (100));
                break;
            }
        }

        auto* worker = workerOf (stream);
        if (worker == nullptr)
            return;
        const std::lock_guard<std::mutex> guard (worker->lock);
        worker->streams.erase (std::remove (worker->streams.begin(), worker->streams.end(), &stream), worker->streams.end());
        stream.workerIndex.store (-1, std::memory_order_release);

        // A runner whose sessions no stream uses any more lets them go.
        for (auto it = worker->batchRunners.begin(); it != worker->batchRunners.end();)
        {
            const bool used = std::any_of (worker->streams.begin(), worker->streams.end(), [&it] (StreamRequests* s) {
                const auto b = s->networkStep().batchableStream();
                return b.runner != nullptr && b.runner->sharedSessions().get() == it->first;
            });
            it = used ? std::next (it) : worker->batchRunners.erase (it);
        }
    }

    void InferenceService::addHostRunners (const std::shared_ptr<ModelSessions>& sessions)
    {
        // As many as audio threads may batch at once here: one per core.
        const int wanted = std::clamp ((int) std::thread::hardware_concurrency(), 1, hostRunnerSlots);
        const std::lock_guard<std::mutex> guard (hostRunnerLock);
        int present = 0;
        for (auto& h : hostRunners)
            present += h.sessions.load() == sessions.get() ? 1 : 0;
        for (auto& h : hostRunners)
        {
            if (present >= wanted)
                break;
            if (h.runner != nullptr)
                continue;
            auto runner = std::make_unique<ModelRunner> (ModelSessions::maxStreams);
            if (! runner->attachSessions (sessions))
                return;
            h.runner = std::move (runner);
            h.sessions.store (sessions.get(), std::memory_order_release);
            ++present;
        }
    }

    // Claims the first slot for these sessions whose busy flag was clear. Returns null when none
    // is free or none holds these sessions.
    InferenceService::HostRunner* InferenceService::holdHostRunner (const ModelSessions* sessions) noexcept
    {
        for (auto& h : hostRunners)
            if (h.sessions.load (std::memory_order_acquire) == sessions && ! h.busy.exchange (true, std::memory_order_acquire))
                return &h;
        return nullptr;
    }

    // Picks this thread's streams by their collector tag. The first eligible stream whose sessions
    // are open for two streams, and that gets a free host runner, fixes the runner and sessions
    // for the round and, through the references, for the caller's next round. Streams on other
    // sessions are skipped. ownBehind gets its first flag only for the caller's own streams
    // outside catch-up, and its second only in catch-up. Returns the number of requests taken,
    // including those whose preparation failed.
    int InferenceService::runBehindRound (std::uintptr_t threadTag, const StreamRequests* const* callerStreams, int callerCount,
                                          bool catchingUp, HostRunner*& host, const ModelSessions*& sessions) noexcept
    {
        // One pass over this thread's streams: the oldest unfinished request
        // of each that is behind (or, catching up, of each that waits).
        Member members[ModelSessions::maxStreams];
        int count = 0;
        for (auto& slot : registry)
        {
            auto* stream = slot.load();
            if (stream == nullptr || stream->collector.load (std::memory_order_relaxed) != threadTag)
                continue;
            if (! stream->hasWaiting())
                continue;
            const auto batchable = stream->networkStep().batchableStream();
            if (batchable.runner == nullptr || batchable.runner->sharedSessions() == nullptr)
                continue;
            const auto* own = batchable.runner->sharedSessions().get();
            if (host == nullptr)
            {
                if (! own->hasStreamCount (2) || (host = holdHostRunner (own)) == nullptr)
                    continue;
                sessions = own;
            }
            if (own != sessions)
                continue;
            const bool callers = std::find (callerStreams, callerStreams + callerCount, stream) != callerStreams + callerCount;
            if (auto* request = stream->ownBehind (callers && ! catchingUp, catchingUp))
                members[count++] = { stream, request };
            if (count == ModelSessions::maxStreams)
                break;
        }

        RunnerStream streamsOf[ModelSessions::maxStreams];
        StreamFrame frames[ModelSessions::maxStreams];
        bool succeeded[ModelSessions::maxStreams] {};
        int ready = 0;
        for (int i = 0; i < count; ++i)
        {
            auto& m = members[i];
            try
            {
                m.stream->prepareStep (*m.request);
            }
            catch (...)
            {
                StreamRequests::finish (*m.request, StreamRequests::Outcome::failed);
                m.stream->releaseBehind();
                continue;
            }
            auto& r = *m.request;
            // A request whose preparation failed is finished and left out. The rest are packed to
            // the front, so index i matches in members, streamsOf, frames and succeeded.
            members[ready] = m;
            streamsOf[ready] = m.stream->networkStep().batchableStream();
            frames[ready] = { r.erb.data(), r.complex.data(), r.gains.data(), r.coefs.data() };
            ++ready;
        }

        bool ran = false;
        try
        {
            if (ready > 0)
            {
                host->runner->runRunners (streamsOf, ready, frames, succeeded);
                ran = true;
            }
        }
        catch (...)
        {
        }
        for (int i = 0; i < ready; ++i)
        {
            // The outcome is failed when the batch did not run, ok when that stream's result
            // succeeded, and nonFinite otherwise.
            StreamRequests::finish (*members[i].request, ! ran ? StreamRequests::Outcome::failed
                                                         : succeeded[i] ? StreamRequests::Outcome::ok
                                                                        : StreamRequests::Outcome::nonFinite);
            members[i].stream->noteTakenBack();
            members[i].stream->releaseBehind();
        }
        raiseTo (largestHostBatch, ready);
        return count;
    }

    int InferenceService::runBehindOnThisThread (std::uintptr_t threadTag, const StreamRequests* const* callerStreams,
                                                 int callerCount) noexcept
    {
        // Counted as a scanner, so unregisterStream waits for this call before it goes on to
        // detach a stream.
        scanners.fetch_add (1);
        HostRunner* host = nullptr;
        const ModelSessions* sessions = nullptr;

        // Behind by two hops, the workers would stay behind for many hops
        // more, with every late stream run here: what waits of this thread's
        // streams runs here now, in a second pass, and the workers start
        // again from the newest requests, a whole hop ahead of their use.
        int count = runBehindRound (threadTag, callerStreams, callerCount, false, host, sessions);
        // The catch-up round runs only when the first round took something, and it reuses the same
        // held host runner.
        if (count > 0)
            count += runBehindRound (threadTag, callerStreams, callerCount, true, host, sessions);

        // The runner is freed only after both rounds.
        if (host != nullptr)
            host->busy.store (false, std::memory_order_release);
        scanners.fetch_sub (1);
        return count;
    }

    void InferenceService::notify (const StreamRequests& stream) noexcept
    {
        auto* worker = workerOf (stream);
        // Posts only when the worker had marked itself sleeping, so several submissions in a row
        // give one post.
        if (worker != nullptr && worker->sleeping.exchange (false))
            worker->wake.signal();
    }

    void InferenceService::pause (bool shouldPause) noexcept
    {
        paused.store (shouldPause);
    }

    void InferenceService::holdMidPass (bool shouldHold) noexcept
    {
        heldMidPass.store (shouldHold, std::memory_order_release);
    }

    void InferenceService::workerLoop (Worker& worker)
    {
        if (settings.raisePriority)
            achievedPriority.store (platform::raiseToInferencePriority());

        // As on the audio threads, which run the same requests when they take
        // one back: denormals flushed, so both give the same bits, and a
        // quiet stretch's decaying states cost no microcode assists.
        _mm_setcsr (_mm_getcsr() | 0x8040);   // FTZ | DAZ

        const auto anyWaiting = [&worker] {
            const std::lock_guard<std::mutex> guard (worker.lock);
            return std::any_of (worker.streams.begin(), worker.streams.end(), [] (StreamRequests* s) { return s->hasWaiting(); });
        };

        while (! stopping.load())
        {
            // A submitter that finds `sleeping` set clears it and posts; one
            // that finds it clear knows this loop will look again.
            worker.sleeping.store (true);
            if (! anyWaiting())
                worker.wake.wait();
            else if (! worker.sleeping.exchange (false))
                worker.wake.wait();   // a submitter posted meanwhile: take its post
            worker.sleeping.store (false);
            if (stopping.load())
                break;

            // Other streams' requests of the same hop arrive within a host
            // cycle or two; the results are not due for two hops.
            if (settings.gatherMicroseconds > 0)
                std::this_thread::sleep_for (std::chrono::microseconds (settings.gatherMicroseconds));
            while (paused.load() && ! stopping.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            // A real-time thread that never blocks for longer than the
            // process's RLIMIT_RTTIME is killed with it: one behind on its
            // requests still sleeps briefly every 20 ms.
            auto awake = std::chrono::steady_clock::now();
            // Passes repeat until one claims nothing. A pause stops the loop between passes.
            while (! stopping.load() && ! paused.load() && runPass (worker))
            {
                if (std::chrono::steady_clock::now() - awake > std::chrono::milliseconds (20))
                {
                    std::this_thread::sleep_for (std::chrono::microseconds (50));
                    awake = std::chrono::steady_clock::now();
                }
            }
        }
    }

    bool InferenceService::runPass (Worker& worker)
    {
        // The lock is held for the whole pass, so registering or unregistering a stream on this
        // worker waits for the pass to end.
        const std::lock_guard<std::mutex> guard (worker.lock);
        auto& claimed = worker.claimed;
        claimed.clear();
        for (auto* stream : worker.streams)
        {
            if (! stream->hasWaiting() || ! stream->tryOwn())
                continue;
            // A stream it owns but with nothing left to claim is released at once.
            if (auto* request = stream->claimNext())
                claimed.push_back ({ stream, request });
            else
                stream->disown();
        }
        if (claimed.empty())
            return false;

        const auto sessionsOf = [] (const Member& m) -> const ModelSessions* {
            const auto b = m.stream->networkStep().batchableStream();
            return b.runner != nullptr ? b.runner->sharedSessions().get() : nullptr;
        };
        // Groups the claims by sessions, with std::less giving a total order on the pointers.
        // Registration order is kept within each group, and streams without sessions form a group
        // of their own.
        std::stable_sort (claimed.begin(), claimed.end(), [&] (const Member& a, const Member& b) {
            return std::less<const ModelSessions*>() (sessionsOf (a), sessionsOf (b));
        });

        for (std::size_t first = 0; first < claimed.size();)
        {
            auto* sessions = const_cast<ModelSessions*> (sessionsOf (claimed[first]));
            std::size_t end = first + 1;
            while (end < claimed.size() && sessionsOf (claimed[end]) == sessions)
                ++end;

            if (sessions == nullptr)
            {
                for (std::size_t i = first; i < end; ++i)
                {
                    claimed[i].stream->runAlone (*claimed[i].request);
                    claimed[i].stream->disown();
                }
            }
            else
            {
                // In parts of the largest stream counts whose sessions are open.
                for (std::size_t done = first; done < end;)
                {
                    // Chooses the largest count the sessions are open for, with 1 always taken. If
                    // five requests wait and the sessions are open for four streams but not five,
                    // a batch of four runs, then one of one.
                    int count = std::min ((int) (end - done), ModelSessions::maxStreams);
                    while (count > 1 && ! sessions->hasStreamCount (count))
                        --count;
                    runBatch (worker, *sessions, claimed.data() + done, count);
                    done += (std::size_t) count;
                }
            }
            first = end;
        }

        passCount.fetch_add (1, std::memory_order_relaxed);
        requestCount.fetch_add ((std::int64_t) claimed.size(), std::memory_order_relaxed);
        processRequests.fetch_add ((std::int64_t) claimed.size(), std::memory_order_relaxed);
        processPasses.fetch_add (1, std::memory_order_relaxed);
        return true;
    }

    // Without a runner for these sessions, every member fails to load and finishes as failed,
    // unless its audio thread has taken it back.
    void InferenceService::runBatch (Worker& worker, ModelSessions& sessions, Member* members, int count)
    {
        RunnerStream streamsOf[ModelSessions::maxStreams];
        StreamFrame frames[ModelSessions::maxStreams];
        bool succeeded[ModelSessions::maxStreams] {};
        bool loaded[ModelSessions::maxStreams] {};
        bool ran = false;
        ModelRunner* runner = nullptr;
        if (auto found = worker.batchRunners.find (&sessions); found != worker.batchRunners.end())
            runner = found->second.get();

        // Each stream's state and inputs are copied in; from then on its
        // audio thread may run the request itself instead of waiting.
        for (int i = 0; i < count; ++i)
        {
            auto& m = members[i];
            try
            {
                if (runner == nullptr)
                    throw std::runtime_error ("no runner");
                m.stream->prepareStep (*m.request);
                streamsOf[i] = m.stream->networkStep().batchableStream();
                auto& r = *m.request;
                frames[i] = { r.erb.data(), r.complex.data(), r.gains.data(), r.coefs.data() };
                runner->loadStream (i, streamsOf[i], frames[i]);
                loaded[i] = true;
            }
            catch (...)
            {
            }
            // Detached even after a failed load, so every member goes through commitDetached
            // below.
            m.stream->detach();
        }

        // A hold set through holdMidPass pauses the batch here, after the streams are detached and
        // before it runs.
        while (heldMidPass.load (std::memory_order_acquire) && ! stopping.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        try
        {
            // A single member that failed to load keeps the whole batch from running.
            if (runner != nullptr && std::all_of (loaded, loaded + count, [] (bool b) { return b; }))
            {
                runner->runLoaded (count, succeeded);
                ran = true;
            }
        }
        catch (...)
        {
        }

        for (int i = 0; i < count; ++i)
        {
            auto& m = members[i];
            if (! m.stream->commitDetached())
            {
                // Its audio thread ran it meanwhile: this result is dropped.
                m.stream->abandon();
                droppedCount.fetch_add (1, std::memory_order_relaxed);
                processDropped.fetch_add (1, std::memory_order_relaxed);
                continue;
            }
            auto outcome = StreamRequests::Outcome::failed;
            if (ran)
            {
                // Results are copied back only for members whose commit succeeded.
                runner->storeStream (i, streamsOf[i], frames[i], succeeded[i]);
                outcome = succeeded[i] ? StreamRequests::Outcome::ok : StreamRequests::Outcome::nonFinite;
            }
            StreamRequests::finish (*m.request, outcome);
            m.stream->disown();
        }
        // Counts the whole batch, dropped members included.
        raiseTo (largestBatchSeen, count);
        raiseTo (processLargestBatch, count);
    }
}
