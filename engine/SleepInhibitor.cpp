#include "SleepInhibitor.h"
#include "SleepRequests.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace
{
    juce::String describeAnswer (const SleepInhibitor::Request& request)
    {
        return (request.taken ? "Sleep inhibitor taken: " : "No sleep inhibitor taken: ") + request.description;
    }
}

//==============================================================================
/*  What the inhibitor and the thread that asks the system share. The inhibitor may go before
    the system has answered: the asking thread then gives back what it is given, unlogged,
    since the log need not outlive the inhibitor. */
struct SleepInhibitor::PendingRequest
{
    std::mutex lock;
    std::condition_variable answered;
    bool hasAnswer = false;
    bool abandoned = false;
    Request request;
    UpdateLog* log = nullptr;
};

SleepInhibitor::SleepInhibitor (SleepRequests& requestsToUse, UpdateLog* logToWriteTo)
    : updateLog (logToWriteTo),
      calls (requestsToUse.getSystemCalls()),
      creatingThread (std::this_thread::get_id())
{
    if (! calls.hasProcessRequest())
    {
        keepsThreadAwake = calls.keepThreadAwake (true);
        logEvent (keepsThreadAwake ? "Sleep inhibitor taken: execution state (system required) of the update's thread"
                                   : "No sleep inhibitor taken: this system has none");
        return;
    }

    processRequest = std::make_shared<PendingRequest>();
    processRequest->log = updateLog;

    // Nothing on the inhibitor's side ever waits for the call, not even its end.
    requestsToUse.callOnRequestThread ([pending = processRequest, take = calls.takeProcessRequest, release = calls.releaseProcessRequest]
    {
        {
            // Gone before its turn came: there is nothing to ask for.
            const std::lock_guard<std::mutex> lock (pending->lock);

            if (pending->abandoned)
                return;
        }

        auto request = take();
        const std::lock_guard<std::mutex> lock (pending->lock);

        if (pending->abandoned)
        {
            if (request.taken)
                release (request);

            return;
        }

        pending->request = std::move (request);
        pending->hasAnswer = true;

        if (pending->log != nullptr)
            pending->log->addEvent (describeAnswer (pending->request));

        pending->answered.notify_all();
    });
}

SleepInhibitor::~SleepInhibitor()
{
    if (keepsThreadAwake)
    {
        // The execution state belongs to the thread that set it.
        jassert (std::this_thread::get_id() == creatingThread);
        calls.keepThreadAwake (false);
        logEvent ("Sleep inhibitor released: execution state of the update's thread");
    }

    if (processRequest == nullptr)
        return;

    const std::lock_guard<std::mutex> lock (processRequest->lock);

    if (! processRequest->hasAnswer)
    {
        processRequest->abandoned = true;
        logEvent ("Sleep inhibitor given up before the system answered; what it gives is given back at once");
        return;
    }

    if (processRequest->request.taken)
    {
        calls.releaseProcessRequest (processRequest->request);
        logEvent ("Sleep inhibitor released: " + processRequest->request.description);
    }
}

void SleepInhibitor::waitForAnswer (int timeoutMs) const
{
    if (processRequest == nullptr)
        return;

    std::unique_lock<std::mutex> lock (processRequest->lock);
    processRequest->answered.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return processRequest->hasAnswer; });
}

void SleepInhibitor::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}
