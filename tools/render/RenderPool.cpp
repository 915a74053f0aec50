/*
 * Runs numbered units of work on worker threads that pull indices from one atomic counter, while
 * the calling thread dispatches messages for them. Workers owns the threads. Its destructor stops
 * the handing out of units and dispatches until every worker finishes, then joins, so no thread
 * outlives the call on any exit path.
 */
#include "RenderPool.h"
#include "MessageThread.h"


#include <atomic>
#include <thread>
#include <vector>

namespace brevonix::render
{
    namespace
    {
        /** Lets the workers finish and joins them, whichever way the caller
            leaves: they may be waiting for the message thread meanwhile. */
        struct Workers
        {
            std::vector<std::thread> threads;
            // Index of the next unit to hand out, shared by all threads.
            std::atomic<int> nextUnit { 0 };
            // Threads still inside takeUnits.
            std::atomic<int> running { 0 };
            int units = 0;

            void dispatchUntilDone()
            {
                while (running.load() > 0)
                    dispatchMessagesAndRequests (50);
            }

            ~Workers()
            {
                // Any later fetch returns at least units, so each worker stops after its current
                // unit.
                nextUnit = units;   // no new units
                dispatchUntilDone();
                for (auto& thread : threads)
                    thread.join();
            }
        };
    }

    void runOnWorkers (int units, int threadCount, const std::function<void (int)>& work,
                       const std::function<void()>& idle)
    {
        Workers workers;
        workers.units = units;
        auto takeUnits = [&workers, &work] {
            // Fetch-and-increment gives each index to one thread only. With 3 units and 2 threads,
            // indices 0 to 2 are worked and fetches of 3 and 4 end the loops.
            for (int unit = workers.nextUnit++; unit < workers.units; unit = workers.nextUnit++)
                work (unit);
            --workers.running;
        };

        workers.threads.reserve ((size_t) threadCount);
        for (int i = 0; i < threadCount; ++i)
        {
            // The count rises before the thread starts, so the loop below cannot see zero too
            // early.
            ++workers.running;
            try
            {
                workers.threads.emplace_back (takeUnits);
            }
            catch (...)
            {
                --workers.running;   // out of threads: the ones started share the work
                break;
            }
        }

        if (workers.threads.empty())
        {
            // Without workers, idle runs after each unit rather than on a timer.
            for (int unit = workers.nextUnit++; unit < units; unit = workers.nextUnit++)
            {
                work (unit);
                idle();
            }
            return;
        }

        while (workers.running.load() > 0)
        {
            dispatchMessagesAndRequests (50);
            idle();
        }
    }
}
