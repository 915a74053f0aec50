#pragma once

#include "StreamRequests.h"
#include "platform/Platform.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brevonix::inference
{
    class ModelRunner;
    class ModelSessions;

    /** The process's inference worker: runs the network requests of every
        registered stream (every channel of every Vocal instance) off the
        audio threads. When it wakes it takes one waiting request of every
        stream and runs all those on the same sessions in one pass of the
        networks, so the weights are read once for all of them.

        One service per process, alive while someone holds it (acquire):
        its worker starts with the first holder and is stopped and joined
        when the last one lets go, so no thread of this module outlives the
        last engine. Registering and unregistering streams take a lock and may
        wait for a pass under way: never on an audio thread. Waking the worker
        (notify) takes no lock and never blocks. */
    class InferenceService
    {
    public:
        /** How the worker runs; tests stand in slow or stalled workers. */
        struct Settings
        {
            int workers = 1;                 // 0: nobody runs requests but the audio threads (default: one per core)
            int gatherMicroseconds = 1000;   // after waking, time given to other streams' requests to arrive
            bool raisePriority = true;
        };

        /** The process's service, started if nobody holds it. */
        static std::shared_ptr<InferenceService> acquire();

        /** Settings for services started from now on (tests, benchmarks). */
        static void setDefaultSettings (const Settings& settings);
        static Settings defaultSettings();

        /** Requests the workers of every service of the process have run, and
            the largest group run in one pass (benchmarks). */
        static std::int64_t requestsRunInProcess() noexcept;
        static std::int64_t passesInProcess() noexcept;
        /** Results the workers computed but dropped: an audio thread had run
            the same request itself meanwhile. */
        static std::int64_t resultsDroppedInProcess() noexcept;
        static int largestBatchInProcess() noexcept;

        /** How many services this process has started (for tests). */
        static std::int64_t servicesStarted() noexcept;

        explicit InferenceService (const Settings& settings);
        ~InferenceService();
        InferenceService (const InferenceService&) = delete;
        InferenceService& operator= (const InferenceService&) = delete;

        /** Adds a stream for a worker to serve (streams are shared out among
            the workers in turn). When its step can run batched, the worker's
            runner for its sessions is made now (never in a pass): call it on
            a preparing thread. Never throws; false when the stream could not
            be added (its requests then run where they are collected). */
        bool registerStream (StreamRequests& stream) noexcept;

        /** Removes a stream; returns once no pass of a worker touches it. */
        void unregisterStream (StreamRequests& stream) noexcept;

        /** Tells the stream's worker a request waits. Audio-thread safe:
            no lock, no allocation, and a system call only to wake a worker
            that sleeps. */
        void notify (const StreamRequests& stream) noexcept;

        /** For an audio thread that finds a due request of its own still
            waiting for a worker: runs, in one pass of the networks, the
            oldest waiting request of every stream last made or collected on
            this thread (threadTag, as the platform gives it) that is behind,
            a newer request of it made since. A host thread that has to take
            back its instances' work then pays for it once, batched, rather
            than per stream at twice the cost, and leaves the workers the
            time to catch up. Takes no lock and never waits; returns how many
            ran: 0 when no runner was free or nothing could run batched (the
            caller then runs its own as before). A request a worker is
            running is taken over only for the caller's own streams (due
            now): another instance's may be due a hop later, and the
            worker's run of it is then left to finish. When anything ran,
            a second pass runs the next waiting request of those streams,
            so that the workers start again a hop ahead. */
        int runBehindOnThisThread (std::uintptr_t threadTag, const StreamRequests* const* callerStreams, int callerCount) noexcept;

        /** Holds the workers before their next pass (tests: a stalled worker). */
        void pause (bool shouldPause) noexcept;

        /** Holds the workers in their passes, after they have taken their
            requests and copied them in, before they run them (tests: a
            worker preempted in the middle of a run). */
        void holdMidPass (bool shouldHold) noexcept;

        int workerCount() const noexcept { return (int) workers.size(); }
        /** What the workers' priority could be raised to. */
        platform::ThreadPriority workerPriority() const noexcept { return achievedPriority.load(); }

        /** Passes run, requests run in them, since start (for tests and benchmarks). */
        std::int64_t passes() const noexcept { return passCount.load (std::memory_order_relaxed); }
        std::int64_t requestsRun() const noexcept { return requestCount.load (std::memory_order_relaxed); }
        std::int64_t resultsDropped() const noexcept { return droppedCount.load (std::memory_order_relaxed); }
        /** Largest number of streams an audio thread ran in one pass of its
            own (runBehindOnThisThread). */
        int largestBatchTakenBack() const noexcept { return largestHostBatch.load (std::memory_order_relaxed); }
        /** Largest number of streams run in one pass of the networks. */
        int largestBatch() const noexcept { return largestBatchSeen.load (std::memory_order_relaxed); }

    private:
        struct Member
        {
            StreamRequests* stream;
            StreamRequests::Request* request;
        };

        struct Worker
        {
            std::mutex lock;   // its streams and runners; held through a pass
            std::vector<StreamRequests*> streams;
            // Its own runners, one per set of sessions its streams use.
            std::map<const ModelSessions*, std::unique_ptr<ModelRunner>> batchRunners;
            std::vector<Member> claimed;
            platform::WakeSignal wake;
            std::atomic<bool> sleeping { false };
            std::thread thread;
        };

        // Every registered stream, for audio threads that look for their own
        // without the workers' locks; a stream is taken out, and unregistering
        // waits for the audio threads looking (scanners) to be done, before it
        // may go.
        static constexpr int registrySize = 256;
        std::array<std::atomic<StreamRequests*>, registrySize> registry {};
        std::atomic<int> scanners { 0 };

        // Runners for those audio threads' batches, made on preparing threads
        // and kept while the service lives; one is held (busy) per batch.
        struct HostRunner
        {
            std::atomic<bool> busy { false };
            std::atomic<const ModelSessions*> sessions { nullptr };   // set once runner is made
            std::unique_ptr<ModelRunner> runner;
        };
        static constexpr int hostRunnerSlots = 4;
        std::array<HostRunner, hostRunnerSlots> hostRunners;
        std::mutex hostRunnerLock;   // making them (preparing threads)
        void addHostRunners (const std::shared_ptr<ModelSessions>& sessions);
        HostRunner* holdHostRunner (const ModelSessions* sessions) noexcept;
        // One batched pass of runBehindOnThisThread; holds a runner (host,
        // for sessions) on the first stream it can run and keeps it.
        int runBehindRound (std::uintptr_t threadTag, const StreamRequests* const* callerStreams, int callerCount, bool catchingUp,
                            HostRunner*& host, const ModelSessions*& sessions) noexcept;

        void workerLoop (Worker& worker);
        bool runPass (Worker& worker);
        void runBatch (Worker& worker, ModelSessions& sessions, Member* members, int count);
        Worker* workerOf (const StreamRequests& stream) noexcept;

        const Settings settings;
        std::vector<std::unique_ptr<Worker>> workers;
        std::atomic<int> nextWorker { 0 };
        std::atomic<bool> stopping { false };
        std::atomic<bool> paused { false };
        std::atomic<bool> heldMidPass { false };
        std::atomic<platform::ThreadPriority> achievedPriority { platform::ThreadPriority::normal };

        std::atomic<std::int64_t> passCount { 0 }, requestCount { 0 }, droppedCount { 0 };
        std::atomic<int> largestBatchSeen { 0 }, largestHostBatch { 0 };
    };
}
