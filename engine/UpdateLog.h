#pragma once

#include <juce_core/juce_core.h>

/*  Where the update engine and the wizard record what happens during a run, for the
    user to send to support. The program gives one that writes a file; without one
    nothing is recorded.

    addEvent may be called from the message thread and from a controller's worker. It
    must return at once: no file access and no waiting on anything slow. Callers record
    only rare events, never one per successful command.
*/
class UpdateLog
{
public:
    virtual ~UpdateLog() = default;

    /** One event, as a single line of text; the log adds the time. */
    virtual void addEvent (const juce::String& text) = 0;

    /** The file the events go to, for the user to find; none when they go to no file. */
    virtual juce::File getFile() const { return {}; }
};
