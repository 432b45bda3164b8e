#pragma once

#include <juce_core/juce_core.h>

#include "UpdateActions.h"

#include <vector>

/*  The actions the update's core has asked for and its runner has not taken yet, in order.
    Log lines are kept only when the update keeps a log, so a run without one builds none
    of their texts; every status is logged too.
*/
class ActionQueue
{
public:
    explicit ActionQueue (bool keepsLogLines) : keepsLog (keepsLogLines) {}

    void add (UpdateAction action) { actions.push_back (std::move (action)); }

    /** A status text for the owner, and the same in the log. */
    void status (const juce::String& text)
    {
        add (StatusText { text });
        log ("Status: " + text);
    }

    void log (const juce::String& text)
    {
        if (keepsLog)
            add (LogLine { text });
    }

    bool isKeepingLog() const noexcept { return keepsLog; }

    /** Moves the actions asked for since the last call, in order, into taken (cleared first). */
    void takeAll (std::vector<UpdateAction>& taken)
    {
        taken.clear();
        std::swap (taken, actions);
    }

private:
    const bool keepsLog;
    std::vector<UpdateAction> actions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ActionQueue)
};
