#pragma once

#include <juce_core/juce_core.h>

#include "UpdateLog.h"

#include <cstdint>
#include <thread>

/*  Keeps the computer awake while an update runs: a computer that sleeps in the middle of
    programming leaves the unit erased and half programmed.

    While at least one inhibitor exists, the process holds the system's request to stay
    awake: a logind "block" inhibitor lock on Linux, a power request on Windows. The first
    inhibitor asks for it on a short-lived thread of its own and returns at once, since the
    system may be slow to answer and the update must not wait for it; the last one gives it
    back. Where Windows has no working power requests, each inhibitor keeps its own thread's
    execution state instead, which belongs to that thread: such an inhibitor must be
    destroyed on the thread that made it. Where the system has nothing to take (no system
    bus, no logind, another platform), the update goes on the same and the log says so.
*/
class SleepInhibitor
{
public:
    /** Returns at once. What was taken, or why nothing was, and its release go to
        logToWriteTo, which must outlive the inhibitor; without one nothing is recorded. */
    explicit SleepInhibitor (UpdateLog* logToWriteTo = nullptr);

    /** Waits for a request still on its way (at most requestTimeoutMs), then gives it back
        if this is the last inhibitor. */
    ~SleepInhibitor();

    /** Waits up to timeoutMs for the system's answer to the process's request, if one is
        still on its way; returns at once otherwise. */
    void waitForAnswer (int timeoutMs) const;

    /** Shown by the system's tools beside the request. */
    static constexpr const char* reason = "Updating the compressor's firmware";

    /** The longest the system is given to answer the request. */
    static constexpr int requestTimeoutMs = 2000;

    /** The process's request as the system gave it. */
    struct Request
    {
        bool taken = false;
        std::intptr_t handle = -1;  // the lock's file descriptor, or the power request's handle
        juce::String description;   // what was taken, or why nothing was, for the log
    };

    /** What the inhibitors ask of the system; a test replaces them to watch the calls. */
    struct SystemCalls
    {
        /** Whether the system has a request for the whole process; without one, each
            inhibitor keeps its own thread awake. */
        bool (*hasProcessRequest)();

        /** Made on a thread of its own: it may wait for the system. */
        Request (*takeProcessRequest)();

        void (*releaseProcessRequest) (const Request& taken);

        /** Keeps (true) or stops keeping (false) the system awake for the calling thread;
            returns whether the system took it. */
        bool (*keepThreadAwake) (bool keep);
    };

    /** The system's own calls. */
    static SystemCalls systemCalls();

    /** Returns the calls it replaces, so that a test can put them back. */
    static SystemCalls replaceSystemCalls (SystemCalls newCalls);

private:
    void logEvent (const juce::String& text) const;

    UpdateLog* const updateLog;
    const std::thread::id creatingThread;
    bool keepsThreadAwake = false;
    bool holdsProcessRequest = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SleepInhibitor)
};
