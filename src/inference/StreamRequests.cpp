#include "StreamRequests.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#if defined (__x86_64__) || defined (_M_X64) || defined (__i386__)
 #include <immintrin.h>
 #define BREVONIX_CPU_RELAX() _mm_pause()
#else
 #define BREVONIX_CPU_RELAX() std::atomic_signal_fence (std::memory_order_seq_cst)
#endif

namespace brevonix::inference
{
    namespace
    {
        // Who may touch the stream's step (and run owner variables).
        constexpr int noOwner = 0;
        constexpr int audioOwner = 1;      // the audio thread runs a request in place
        constexpr int busyOwner = 2;       // a runner that touches the step (or copies it in or out)
        constexpr int detachedOwner = 3;   // a worker runs its claimed request on copies
        constexpr int orphaned = 4;        // that run was taken over; its worker has not let go yet
        constexpr int orphanedAudio = 5;   // the same, while the audio thread runs a request

        std::atomic<std::int64_t> processTakenBack { 0 }, processLate { 0 }, processTakenOver { 0 };

        /** Waiting for a run under way: spin briefly (a run ends within a
            millisecond or two), then give the core away in growing steps. */
        struct Backoff
        {
            int rounds = 0;
            void pause() noexcept
            {
                if (rounds < 256)
                    BREVONIX_CPU_RELAX();
                else if (rounds < 320)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for (std::chrono::microseconds (50));
                ++rounds;
            }
        };
    }

    StreamRequests::Ticket StreamRequests::submit (const float* erbFeatures, const float* complexFeatures) noexcept
    {
        const int index = (int) (nextSequence % slotCount);
        auto& r = slots[(std::size_t) index];
        // slotCount requests back: collected, or cancelled and left to
        // finish. A host rendering faster than real time can come round to
        // a cancelled request a worker still runs: wait for it (one run at
        // most) rather than lose the frame.
        auto state = stateOf (r.word.load (std::memory_order_acquire));
        for (Backoff backoff; state == running; backoff.pause())
        {
            // Only a worker's run of it can be under way: one on copies is
            // dropped instead (its worker then touches nothing of it).
            int expected = detachedOwner;
            if (owner.compare_exchange_strong (expected, orphaned, std::memory_order_acquire, std::memory_order_relaxed))
            {
                state = empty;
                break;
            }
            state = stateOf (r.word.load (std::memory_order_acquire));
        }
        if (state != empty && state != done)
            return {};

        std::copy_n (erbFeatures, r.erb.size(), r.erb.begin());
        std::copy_n (complexFeatures, r.complex.size(), r.complex.begin());
        r.generation = generation;
        r.word.store (wordOf (nextSequence, submitted), std::memory_order_release);
        waiting.fetch_add (1, std::memory_order_seq_cst);
        madeCount.store (nextSequence + 1, std::memory_order_release);
        return { index, nextSequence++ };
    }

    void StreamRequests::cancelAll() noexcept
    {
        ++generation;
        liveFrom.store (nextSequence, std::memory_order_release);
        for (auto& r : slots)
        {
            auto word = r.word.load (std::memory_order_acquire);
            // Fails only when a runner took it meanwhile: it then ends as a
            // stale result, cleared when its slot comes round again.
            if (stateOf (word) == submitted
                && r.word.compare_exchange_strong (word, wordOf (sequenceOf (word), empty), std::memory_order_acq_rel))
                waiting.fetch_sub (1, std::memory_order_relaxed);
        }
    }

    bool StreamRequests::tryOwn() noexcept
    {
        int expected = noOwner;
        return owner.compare_exchange_strong (expected, busyOwner, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void StreamRequests::disown() noexcept
    {
        owner.store (noOwner, std::memory_order_release);
    }

    void StreamRequests::detach() noexcept
    {
        owner.store (detachedOwner, std::memory_order_release);
    }

    bool StreamRequests::commitDetached() noexcept
    {
        int expected = detachedOwner;
        return owner.compare_exchange_strong (expected, busyOwner, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void StreamRequests::abandon() noexcept
    {
        int seen = owner.load (std::memory_order_relaxed);
        while (! owner.compare_exchange_weak (seen, seen == orphanedAudio ? audioOwner : noOwner,
                                              std::memory_order_release, std::memory_order_relaxed))
        {
        }
    }

    bool StreamRequests::ownForAudio() noexcept
    {
        int expected = noOwner;
        if (owner.compare_exchange_strong (expected, audioOwner, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        expected = orphaned;
        if (owner.compare_exchange_strong (expected, orphanedAudio, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        expected = detachedOwner;
        if (! owner.compare_exchange_strong (expected, orphanedAudio, std::memory_order_acquire, std::memory_order_relaxed))
            return false;

        // A worker's run on copies, taken over: its claimed request (the
        // oldest unfinished one) runs here from the same inputs, or ends
        // when a reset dropped it.
        auto& claimed = slots[(std::size_t) ((runCursor - 1) % slotCount)];
        if (claimed.generation == generation)
        {
            runAlone (claimed);
            takenOverCount.fetch_add (1, std::memory_order_relaxed);
            processTakenOver.fetch_add (1, std::memory_order_relaxed);
        }
        else
        {
            finish (claimed, Outcome::failed);
        }
        return true;
    }

    void StreamRequests::releaseFromAudio() noexcept
    {
        // The orphaned run's worker may let go meanwhile (orphanedAudio -> audioOwner).
        int seen = owner.load (std::memory_order_relaxed);
        while (! owner.compare_exchange_weak (seen, seen == orphanedAudio ? orphaned : noOwner,
                                              std::memory_order_release, std::memory_order_relaxed))
        {
        }
    }

    StreamRequests::Request* StreamRequests::claimNext() noexcept
    {
        runCursor = std::max (runCursor, liveFrom.load (std::memory_order_acquire));
        auto& r = slots[(std::size_t) (runCursor % slotCount)];
        auto expected = wordOf (runCursor, submitted);
        if (! r.word.compare_exchange_strong (expected, wordOf (runCursor, running), std::memory_order_acq_rel))
            return nullptr;
        waiting.fetch_sub (1, std::memory_order_relaxed);
        ++runCursor;
        return &r;
    }

    StreamRequests::Request* StreamRequests::ownBehind (bool mayTakeOver, bool evenTheNewest) noexcept
    {
        const auto made = madeCount.load (std::memory_order_acquire);
        int seen = owner.load (std::memory_order_acquire);
        if (seen == detachedOwner)
        {
            // The worker claimed it (the slot before the cursor) and runs it
            // on copies: taken over, as collect would.
            if (! mayTakeOver || ! owner.compare_exchange_strong (seen, orphanedAudio, std::memory_order_acquire,
                                                                  std::memory_order_relaxed))
                return nullptr;
            // Requests before liveFrom were dropped by a reset.
            auto& claimed = slots[(std::size_t) ((runCursor - 1) % slotCount)];
            if (runCursor - 1 >= liveFrom.load (std::memory_order_acquire))
            {
                takenOverCount.fetch_add (1, std::memory_order_relaxed);
                processTakenOver.fetch_add (1, std::memory_order_relaxed);
                return &claimed;
            }
            finish (claimed, Outcome::failed);
            releaseFromAudio();
            return nullptr;
        }
        const int next = seen == noOwner ? audioOwner : seen == orphaned ? orphanedAudio : -1;
        if (next < 0 || ! owner.compare_exchange_strong (seen, next, std::memory_order_acquire, std::memory_order_relaxed))
            return nullptr;
        runCursor = std::max (runCursor, liveFrom.load (std::memory_order_acquire));
        if (auto* request = runCursor + (evenTheNewest ? 0 : 1) < made ? claimNext() : nullptr)
            return request;
        releaseFromAudio();
        return nullptr;
    }

    void StreamRequests::prepareStep (Request& request)
    {
        if (request.generation != stepGeneration)
        {
            step.resetState();
            stepGeneration = request.generation;
        }
    }

    void StreamRequests::finish (Request& request, Outcome outcome) noexcept
    {
        request.outcome = outcome;
        const auto word = request.word.load (std::memory_order_relaxed);
        request.word.store (wordOf (sequenceOf (word), done), std::memory_order_release);
    }

    void StreamRequests::runAlone (Request& request) noexcept
    {
        Outcome outcome = Outcome::failed;
        try
        {
            prepareStep (request);
            outcome = step.runNetworks (request.erb.data(), request.complex.data(), request.gains.data(), request.coefs.data())
                        ? Outcome::ok : Outcome::nonFinite;
        }
        catch (...)
        {
            outcome = Outcome::failed;
        }
        finish (request, outcome);
    }

    void StreamRequests::noteTakenBack() noexcept
    {
        takenBackCount.fetch_add (1, std::memory_order_relaxed);
        processTakenBack.fetch_add (1, std::memory_order_relaxed);
    }

    std::int64_t StreamRequests::takenBackInProcess() noexcept { return processTakenBack.load(); }
    std::int64_t StreamRequests::lateInProcess() noexcept      { return processLate.load(); }
    std::int64_t StreamRequests::takenOverInProcess() noexcept { return processTakenOver.load(); }

    bool StreamRequests::takeBack (Request& r, std::uint64_t sequence, bool late) noexcept
    {
        if (! ownForAudio())
            return false;
        // Owning the stream, only this thread can claim. Requests run in the
        // order they were made: any made before this one and still waiting
        // (handed to a worker that has not taken them) run first. One a
        // worker was running is done now, by the worker or by this thread.
        bool ran = r.word.load (std::memory_order_acquire) == wordOf (sequence, done);
        while (! ran)
        {
            auto* next = claimNext();
            if (next == nullptr)
                break;
            ran = next == &r && sequenceOf (r.word.load (std::memory_order_relaxed)) == sequence;
            runAlone (*next);
            if (late)
                noteTakenBack();
        }
        releaseFromAudio();
        return ran;
    }

    bool StreamRequests::runNowIfWaiting (Ticket ticket) noexcept
    {
        return isWaiting (ticket) && takeBack (slots[(std::size_t) ticket.slot], ticket.sequence, false);
    }

    StreamRequests::Outcome StreamRequests::collect (Ticket ticket, float* gainsOut, float* coefsOut, bool mayRunHere) noexcept
    {
        if (! ticket.valid())
            return Outcome::failed;
        auto& r = slots[(std::size_t) ticket.slot];
        if (r.generation != generation)
            return Outcome::failed;

        Backoff backoff;
        for (;;)
        {
            const auto word = r.word.load (std::memory_order_acquire);
            if (sequenceOf (word) != ticket.sequence || stateOf (word) == empty)
                return Outcome::failed;   // cancelled: not this generation's
            const auto state = stateOf (word);
            if (state == done)
                break;
            if ((state == submitted || state == running) && mayRunHere && takeBack (r, ticket.sequence, true))
                break;
            if (backoff.rounds == 0)
            {
                lateCount.fetch_add (1, std::memory_order_relaxed);
                processLate.fetch_add (1, std::memory_order_relaxed);
            }
            backoff.pause();
        }

        const auto outcome = r.outcome;
        if (outcome == Outcome::ok)
        {
            std::copy (r.gains.begin(), r.gains.end(), gainsOut);
            std::copy (r.coefs.begin(), r.coefs.end(), coefsOut);
        }
        r.word.store (wordOf (ticket.sequence, empty), std::memory_order_release);
        return outcome;
    }
}
