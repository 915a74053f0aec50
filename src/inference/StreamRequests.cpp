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
        constexpr int audioOwner = 1;
        constexpr int otherOwner = 2;

        std::atomic<std::int64_t> processTakenBack { 0 }, processLate { 0 };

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
            state = stateOf (r.word.load (std::memory_order_acquire));
        if (state != empty && state != done)
            return {};

        std::copy_n (erbFeatures, r.erb.size(), r.erb.begin());
        std::copy_n (complexFeatures, r.complex.size(), r.complex.begin());
        r.generation = generation;
        r.word.store (wordOf (nextSequence, submitted), std::memory_order_release);
        waiting.fetch_add (1, std::memory_order_seq_cst);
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
        int expected = 0;
        return owner.compare_exchange_strong (expected, otherOwner, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void StreamRequests::disown() noexcept
    {
        owner.store (0, std::memory_order_release);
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

    bool StreamRequests::takeBack (Request& r, std::uint64_t sequence, bool late) noexcept
    {
        int expected = 0;
        if (! owner.compare_exchange_strong (expected, audioOwner, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        // Owning the stream, only this thread can claim. Requests run in the
        // order they were made: any made before this one and still waiting
        // (handed to a worker that has not taken them) run first.
        bool ran = false;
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
        owner.store (0, std::memory_order_release);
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
            if (state == submitted && mayRunHere && takeBack (r, ticket.sequence, true))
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
