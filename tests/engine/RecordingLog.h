#pragma once

#include "UpdateLog.h"

/*  Records what the engine logs, from whichever thread it comes. */
struct RecordingLog : public UpdateLog
{
    void addEvent (const juce::String& text) override
    {
        const juce::ScopedLock sl (lock);
        events.add (text);
    }

    juce::StringArray snapshot() const
    {
        const juce::ScopedLock sl (lock);
        return events;
    }

    /** The events that mention the text, in order, whatever its case. */
    juce::StringArray eventsMentioning (const juce::String& text) const
    {
        juce::StringArray found;

        for (auto& e : snapshot())
            if (e.containsIgnoreCase (text))
                found.add (e);

        return found;
    }

    juce::CriticalSection lock;
    juce::StringArray events;
};
