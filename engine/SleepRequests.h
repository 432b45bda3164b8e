#pragma once

#include <juce_core/juce_core.h>

#include "SleepInhibitor.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

/*  Where the program's sleep inhibitors ask the system to keep the computer awake: the
    system's calls, and the one thread that makes the calls which may wait for the system, so
    that neither an update nor a window's close ever waits for it.

    The program owns it, beside its windows, and destroys it when it quits, after every
    inhibitor made with it has gone. The thread then finishes the call it is making, which is
    bounded by SleepInhibitor::requestTimeoutMs, drops those it has not begun, and ends; the
    destructor waits for that.
*/
class SleepRequests
{
public:
    /** Starts the thread. */
    explicit SleepRequests (SleepInhibitor::SystemCalls callsToUse = SleepInhibitor::systemCalls());

    /** Waits for the call in progress, if any, and ends the thread. */
    ~SleepRequests();

    const SleepInhibitor::SystemCalls& getSystemCalls() const noexcept { return calls; }

    /** Queues a call for the thread, which makes the calls one at a time in the order they
        came; returns at once. May be called from any thread. */
    void callOnRequestThread (std::function<void()> call);

private:
    void serveCalls();

    const SleepInhibitor::SystemCalls calls;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<std::function<void()>> queue;
    bool quitting = false;

    // Last, so that it starts once everything it uses is made.
    std::thread requestThread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SleepRequests)
};
