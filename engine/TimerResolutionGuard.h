#pragma once

#include <juce_core/juce_core.h>

/*  Keeps the worker's 1 ms waits 1 ms long while an update runs, even when the program
    is minimised or hidden.

    JUCE raises the system timer resolution to 1 ms when the program starts. Windows 11
    may ignore that raised resolution for a process whose windows are all minimised or
    hidden, and every 1 ms wait then lasts a whole default timer period, about 15.6 ms:
    an update would take some fifteen times longer. While at least one guard exists the
    process is opted out of that throttling; when the last one goes, Windows decides
    again. Other systems have no such throttling, and there the guard does nothing.
*/
class TimerResolutionGuard
{
public:
    TimerResolutionGuard();
    ~TimerResolutionGuard();

    /** Sets (true) or clears (false) the process's opt-out; returns whether the system took it. */
    using OptOutCall = bool (*) (bool optOut);

    /** The call that the guards make: by default the system's, which on Windows looks up
        SetProcessInformation at run time, so that the program still starts where it is
        missing. Returns the call it replaces, so that a test can put it back. */
    static OptOutCall replaceOptOutCall (OptOutCall newCall);

    /** The system's call: on Windows the power-throttling setting of the process,
        elsewhere nothing (and false). */
    static bool setSystemOptOut (bool optOut);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TimerResolutionGuard)
};
