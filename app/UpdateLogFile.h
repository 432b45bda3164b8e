#pragma once

#include <juce_events/juce_events.h>

#include "UpdateLog.h"

#include <memory>
#include <vector>

/*  The log of one run of the program, a UTF-8 text file named by the run's start time,
    one event per line behind its time to the millisecond.

    Any thread may add an event: it only joins a queue, under a lock held for no more than
    a copy. The message thread writes the queue to the file a few times a second, and what
    is left when the log is destroyed. Starting a log deletes all but the newest keptLogs
    in its folder. If the folder or the file cannot be written, the log quietly records
    nothing: the program works the same with or without it.
*/
class UpdateLogFile : public UpdateLog,
                      private juce::Timer
{
public:
    explicit UpdateLogFile (const juce::File& folderToWriteTo,
                            juce::Time startTime = juce::Time::getCurrentTime());
    ~UpdateLogFile() override;

    /** Where the platform keeps an application's logs: %LOCALAPPDATA%\Tarrowind\Logs on
        Windows, $XDG_STATE_HOME/tarrowind (by default ~/.local/state/tarrowind) elsewhere. */
    static juce::File defaultFolder();

    static constexpr int keptLogs = 20;

    /** Past this size the log stops, so that no run can fill the disk. */
    static constexpr juce::int64 maxFileSize = 1024 * 1024;

    void addEvent (const juce::String& text) override;

    /** The file being written; a File that does not exist when nothing is recorded. */
    juce::File getFile() const override;

    /** Writes the queued events to the file now. Message thread only. */
    void writeQueuedEvents();

    /** The name a log started at that time gets, e.g. "2024-05-01_14-03-27.512.log". */
    static juce::String fileNameFor (juce::Time startTime);

private:
    struct Event
    {
        juce::int64 timeMs;
        juce::String text;
    };

    void timerCallback() override;
    bool openNewFile (const juce::File& folder, juce::Time startTime);
    void deleteOldLogs (const juce::File& folder) const;
    void stopRecording();

    juce::File file;

    // Set while the log records. Once built, the log changes it only on the message thread and
    // under queueLock: that thread reads it freely, any other only under queueLock.
    std::unique_ptr<juce::FileOutputStream> stream;

    juce::CriticalSection queueLock;
    std::vector<Event> queuedEvents;
    std::vector<Event> eventsBeingWritten;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateLogFile)
};
