#pragma once

#include <juce_core/juce_core.h>

#include "UpdateLog.h"

#include <cstdint>
#include <memory>
#include <thread>

class SleepRequests;

/*  Keeps the computer awake while an update runs: a computer that sleeps in the middle of
    programming leaves the unit erased and half programmed.

    Each inhibitor holds a request of its own to stay awake: a logind "block" inhibitor lock on
    Linux, a power request on Windows. It asks for it on the program's SleepRequests thread,
    since the system may be slow to answer and the update must not wait for it, and gives it
    back when it goes, without waiting for an answer still on its way: that is given back as
    soon as it comes.
    Where Windows has no working power requests, the inhibitor keeps its own thread's execution
    state instead, which belongs to that thread: such an inhibitor must be destroyed on the
    thread that made it. Where the system has nothing to take (no system bus, no logind,
    another platform), the update goes on the same and the log says so.
*/
class SleepInhibitor
{
public:
    /** Shown by the system's tools beside the request. */
    static constexpr const char* reason = "Updating the compressor's firmware";

    /** The longest the system is given to answer the request. */
    static constexpr int requestTimeoutMs = 2000;

    /** The request as the system gave it. */
    struct Request
    {
        bool taken = false;
        std::intptr_t handle = -1;  // the lock's file descriptor, or the power request's handle
        juce::String description;   // what was taken, or why nothing was, for the log
    };

    /** What an inhibitor asks of the system; a test gives its own to watch the calls. */
    struct SystemCalls
    {
        /** Whether the system has a request for the whole process; without one, each
            inhibitor keeps its own thread awake. */
        bool (*hasProcessRequest)();

        /** Made on the SleepRequests thread: it may wait for the system. */
        Request (*takeProcessRequest)();

        void (*releaseProcessRequest) (const Request& taken);

        /** Keeps (true) or stops keeping (false) the system awake for the calling thread;
            returns whether the system took it. */
        bool (*keepThreadAwake) (bool keep);
    };

    /** The system's own calls, defined in the platform's own file in native/. */
    static SystemCalls platformCalls();

    /** The calls a SleepRequests makes unless it is given others: the platform's own. A test
        program may link a definition of its own in place of the engine's. */
    static SystemCalls systemCalls();

    /** Returns at once. The request is asked for through requestsToUse, which must outlive
        the inhibitor. What was taken, or why nothing was, and its release go to logToWriteTo,
        which must outlive the inhibitor too; without one nothing is recorded. */
    explicit SleepInhibitor (SleepRequests& requestsToUse, UpdateLog* logToWriteTo = nullptr);

    /** Gives back what was taken; never waits for the system. */
    ~SleepInhibitor();

    /** Waits up to timeoutMs for the system's answer to the request, if one is still on its
        way; returns at once otherwise. */
    void waitForAnswer (int timeoutMs) const;

private:
    struct PendingRequest;

    void logEvent (const juce::String& text) const;

    UpdateLog* const updateLog;
    const SystemCalls calls;
    const std::thread::id creatingThread;
    bool keepsThreadAwake = false;
    std::shared_ptr<PendingRequest> processRequest;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SleepInhibitor)
};
