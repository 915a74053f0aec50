#include "MessageThread.h"

#include <juce_events/juce_events.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace brevonix::render
{
    void runOnMessageThread (const std::function<void()>& fn)
    {
        auto* messageManager = juce::MessageManager::getInstance();
        if (messageManager->isThisTheMessageThread())
        {
            fn();
            return;
        }

        // Shared, so that a message delivered after the caller gave up finds it alive.
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        const bool posted = juce::MessageManager::callAsync ([done, &fn] {
            try
            {
                fn();
                done->set_value();
            }
            catch (...)
            {
                done->set_exception (std::current_exception());
            }
        });
        if (! posted)
            throw std::runtime_error ("the message thread has stopped");
        finished.get();
    }

    void letMessagesThrough()
    {
        constexpr int settleMs = 20;
        auto* messageManager = juce::MessageManager::getInstance();
        if (messageManager->isThisTheMessageThread())
        {
            messageManager->runDispatchLoopUntil (settleMs);
            return;
        }
        // The message thread dispatches all along: wait as long, then make sure
        // everything posted so far has been handled.
        std::this_thread::sleep_for (std::chrono::milliseconds (settleMs));
        runOnMessageThread ([] {});
    }
}
