#pragma once

#include <functional>

namespace brevonix::render
{
    /** A fixed set of worker threads taking units of work in order from one
        shared count, while the calling thread (the message thread) dispatches
        messages for them and calls `idle` about every 50 ms. Returns when
        every unit is done; exceptions must not leave `work`. With no worker
        thread to be had, the calling thread does the work itself. */
    void runOnWorkers (int units, int threads, const std::function<void (int)>& work,
                       const std::function<void()>& idle);
}
