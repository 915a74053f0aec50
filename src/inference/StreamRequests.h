#pragma once

#include "NetworkStep.h"
#include "StreamingContract.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace brevonix::inference
{
    /** One stream's network requests, between the audio thread that makes
        them and whoever runs them: the inference worker, or the audio thread
        itself when a result is needed before the worker has taken it.

        The audio thread submits a frame's features and collects the result
        some frames later. Requests of a stream run one at a time and in the
        order they were made, on the stream's NetworkStep, which only the
        current run owner touches. Submitting and collecting take no lock and
        allocate nothing. A request a worker runs on copies (detach) is never
        waited for: the audio thread runs it itself and the worker's result is
        dropped. Collecting waits only for a run that touches the step itself
        (a worker copying in or out, or a step that cannot run on copies).

        A reset of the stream (cancel) starts a new generation: requests not
        yet taken are dropped, one being run is discarded when it returns,
        and the step's state is reset before the next request of the new
        generation runs, by whoever runs it. */
    class StreamRequests
    {
    public:
        explicit StreamRequests (NetworkStep& step) : step (step) {}
        StreamRequests (const StreamRequests&) = delete;
        StreamRequests& operator= (const StreamRequests&) = delete;

        enum class Outcome : std::uint8_t
        {
            ok,          // gains and coefficients written
            nonFinite,   // the networks answered with a non-finite value
            failed,      // the runtime failed (or no slot was free)
        };

        /** A submitted request; valid until collected or cancelled. */
        struct Ticket
        {
            int slot = -1;
            std::uint64_t sequence = 0;
            bool valid() const noexcept { return slot >= 0; }
        };

        // ---- audio thread

        /** Queues a frame (32 ERB features, 192 complex features). An invalid
            ticket when every slot is taken, which the way requests are made
            and collected never lets happen. */
        Ticket submit (const float* erbFeatures, const float* complexFeatures) noexcept;

        /** Drops every request of the current generation and starts a new one. */
        void cancelAll() noexcept;

        /** Waits for the ticket's result and copies it out (32 gains, 960
            coefficients); runs the request right here when nobody has taken
            it yet (never when mayRunHere is false: then waits for a runner). */
        Outcome collect (Ticket ticket, float* gainsOut, float* coefsOut, bool mayRunHere = true) noexcept;

        /** Runs the ticket's request now when nobody has taken it yet, so
            that collect finds it done (not counted as taken back: for a
            caller that runs its requests in place). False when someone else
            runs it. */
        bool runNowIfWaiting (Ticket ticket) noexcept;

        /** True while the ticket's request waits for a runner. */
        bool isWaiting (Ticket ticket) const noexcept
        {
            return ticket.valid() && slots[(std::size_t) ticket.slot].word.load (std::memory_order_acquire) == wordOf (ticket.sequence, submitted);
        }

        /** Counts a request of this stream the audio thread ran itself
            outside collect (both channels in one pass). */
        void noteTakenBack() noexcept;

        /** Results the audio thread ran itself / had to wait for / ran itself
            while a worker was still running them, since construction. */
        std::int64_t takenBack() const noexcept { return takenBackCount.load (std::memory_order_relaxed); }
        std::int64_t late() const noexcept { return lateCount.load (std::memory_order_relaxed); }
        std::int64_t takenOver() const noexcept { return takenOverCount.load (std::memory_order_relaxed); }

        /** The same over every stream of the process, since it started (benchmarks). */
        static std::int64_t takenBackInProcess() noexcept;
        static std::int64_t lateInProcess() noexcept;
        static std::int64_t takenOverInProcess() noexcept;

        // ---- runners (the worker; the audio thread through collect)

        /** Becomes the stream's run owner when nobody is; then the oldest
            waiting request, if any, can be claimed. */
        bool tryOwn() noexcept;
        void disown() noexcept;

        /** A worker that runs its claimed request on copies (the step's
            state and the request's inputs read, nothing of either written
            until it commits) says so once it has copied them: from then on
            the audio thread, rather than wait, may run the same request
            itself from the same inputs. commitDetached tells the worker
            whether it may still publish: true, and the worker is the owner
            again (store, finish, disown); false, the audio thread took the
            request over: the worker drops its result and calls abandon(),
            touching neither the step nor the request. */
        void detach() noexcept;
        bool commitDetached() noexcept;
        void abandon() noexcept;

        /** A request claimed for running (owner only): the next one in the
            order they were made, marked running. Null when it does not wait. */
        struct Request;
        Request* claimNext() noexcept;

        /** Readies the step for the claimed request (resets it when the
            request starts a new generation). Owner only. */
        void prepareStep (Request& request);

        /** Publishes a claimed request's outcome (its outputs written). */
        static void finish (Request& request, Outcome outcome) noexcept;

        /** Runs a claimed request alone on the step and publishes it. */
        void runAlone (Request& request) noexcept;

        NetworkStep& networkStep() noexcept { return step; }

        /** The worker serving this stream (set by the service on registration). */
        std::atomic<int> workerIndex { -1 };

        /** For a runner on the stream's own audio thread that runs, in one
            pass, the requests of every stream of that thread that is behind
            (a newer request made after the oldest unfinished one): owns the
            stream as that thread does when it takes a request back (also
            one whose worker's run was taken over; with mayTakeOver, for a
            stream whose result is due now, one a worker runs on copies,
            taking that run over) and returns the
            oldest unfinished request to run, marked running. Null, owning
            nothing, when the stream is not behind or someone else touches
            it. evenTheNewest: any waiting request will do (catching up).
            Run it, finish it, then releaseBehind(). */
        Request* ownBehind (bool mayTakeOver, bool evenTheNewest = false) noexcept;
        void releaseBehind() noexcept { releaseFromAudio(); }

        /** The thread that makes and collects this stream's requests, as the
            platform tags it (set by that thread; read by runners that take
            back the work of every stream of one thread). */
        std::atomic<std::uintptr_t> collector { 0 };

        /** True when a request waits to be claimed (a hint for the worker). */
        bool hasWaiting() const noexcept { return waiting.load (std::memory_order_acquire) > 0; }

        static constexpr int slotCount = 16;

        enum State : std::uint8_t { empty, submitted, running, done };

        struct Request
        {
            // The request's sequence number and its state in one word, so a
            // runner's claim cannot mistake a refilled slot for the request
            // it looked at.
            std::atomic<std::uint64_t> word { empty };
            std::uint32_t generation = 0;
            Outcome outcome = Outcome::failed;
            std::array<float, contract::erbBands> erb {};
            std::array<float, 2 * contract::dfBins> complex {};
            std::array<float, contract::erbBands> gains {};
            std::array<float, contract::coefCount> coefs {};
        };

    private:
        static constexpr std::uint64_t wordOf (std::uint64_t sequence, State state) noexcept { return sequence << 2 | state; }
        static State stateOf (std::uint64_t word) noexcept { return (State) (word & 3); }
        static std::uint64_t sequenceOf (std::uint64_t word) noexcept { return word >> 2; }

        bool takeBack (Request& r, std::uint64_t sequence, bool late) noexcept;
        bool ownForAudio() noexcept;
        void releaseFromAudio() noexcept;

        NetworkStep& step;
        std::array<Request, slotCount> slots;
        std::atomic<int> owner { 0 };
        std::atomic<int> waiting { 0 };

        // Audio thread only. Request s lives in slot s mod slotCount.
        std::uint32_t generation = 0;
        std::uint64_t nextSequence = 0;
        // The same, for runners on other threads.
        std::atomic<std::uint64_t> madeCount { 0 };
        // Requests before this one were cancelled.
        std::atomic<std::uint64_t> liveFrom { 0 };

        // Run owner only: the next request to run, and the generation the
        // step's state belongs to.
        std::uint64_t runCursor = 0;
        std::uint32_t stepGeneration = 0;

        std::atomic<std::int64_t> takenBackCount { 0 }, lateCount { 0 }, takenOverCount { 0 };
    };
}
