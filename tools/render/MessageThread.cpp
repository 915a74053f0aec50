#include "MessageThread.h"

#include <juce_events/juce_events.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brevonix::render
{
    namespace
    {
        // Workers' requests wait here for the message thread's loop. They do
        // not travel as the framework's asynchronous messages: on Windows
        // those, posted from a worker, were not always delivered by the
        // message thread's dispatch loop (seen under Wine), and the worker
        // waited for ever.
        struct Request
        {
            const std::function<void()>* fn;
            std::promise<void> done;
        };

        std::mutex requestsLock;
        std::deque<std::shared_ptr<Request>> requests;

        void runRequests()
        {
            for (;;)
            {
                std::shared_ptr<Request> next;
                {
                    const std::lock_guard<std::mutex> lock (requestsLock);
                    if (requests.empty())
                        return;
                    next = std::move (requests.front());
                    requests.pop_front();
                }
                try
                {
                    (*next->fn)();
                    next->done.set_value();
                }
                catch (...)
                {
                    next->done.set_exception (std::current_exception());
                }
            }
        }
    }

    void runOnMessageThread (const std::function<void()>& fn)
    {
        auto* messageManager = juce::MessageManager::getInstance();
        if (messageManager->isThisTheMessageThread())
        {
            fn();
            return;
        }

        auto request = std::make_shared<Request>();
        request->fn = &fn;
        auto finished = request->done.get_future();
        {
            const std::lock_guard<std::mutex> lock (requestsLock);
            requests.push_back (request);
        }
        finished.get();
    }

    void dispatchMessagesAndRequests (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
        runRequests();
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
