#pragma once

#include <functional>

namespace brevonix::render
{
    /** Runs fn on the message thread and waits for it (in place when called
        there); an exception from fn reaches the caller. The framework's VST3
        host expects instances to be made, prepared and deleted there, so
        workers only process blocks; the message thread must keep dispatching. */
    void runOnMessageThread (const std::function<void()>& fn);

    /** Handles the framework's messages for up to `milliseconds`, then runs
        every request workers have made through runOnMessageThread. The
        message thread calls it in a loop while workers run. */
    void dispatchMessagesAndRequests (int milliseconds);

    /** Gives the messages a plug-in has just posted (its parameter and latency
        updates) time to be handled before the next step. */
    void letMessagesThrough();
}
