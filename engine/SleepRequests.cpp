/*
 * Runs queued calls one after another on a single thread, with one lock guarding both the queue
 * and the flag that ends it.
 */
#include "SleepRequests.h"

#include <utility>

SleepRequests::SleepRequests (SleepInhibitor::SystemCalls callsToUse)
    : calls (callsToUse),
      requestThread ([this] { serveCalls(); })
{
}

SleepRequests::~SleepRequests()
{
    {
        // Set under the lock: otherwise the thread could find quitting false, miss the
        // notification and then sleep for good, and join() would never return.
        const std::lock_guard<std::mutex> lock (queueLock);
        quitting = true;
    }

    queueChanged.notify_all();
    requestThread.join();
}

void SleepRequests::callOnRequestThread (std::function<void()> call)
{
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        queue.push_back (std::move (call));
    }

    queueChanged.notify_all();
}

void SleepRequests::serveCalls()
{
    for (;;)
    {
        std::function<void()> call;

        {
            std::unique_lock<std::mutex> lock (queueLock);
            queueChanged.wait (lock, [this] { return quitting || ! queue.empty(); });

            // Every inhibitor has gone by now: what is still queued has no one to take it.
            if (quitting)
                return;

            call = std::move (queue.front());
            queue.pop_front();
        }

        // Made with the lock released, so that other threads can queue calls meanwhile.
        call();
    }
}
