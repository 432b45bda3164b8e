#include "UpdateLogFile.h"

namespace
{
   #if JUCE_WINDOWS
    const char* const lineEnd = "\r\n";
   #else
    const char* const lineEnd = "\n";
   #endif

    // Matches every name fileNameFor gives and nothing a user is likely to put there.
    // (Split so that no "??-" trigraph appears in a literal.)
    const char* const logFilePattern = "????" "-??" "-??" "_??" "-??" "-??" ".???" ".log";

    juce::String millisecondsOf (juce::Time time)
    {
        return juce::String (time.getMilliseconds()).paddedLeft ('0', 3);
    }
}

UpdateLogFile::UpdateLogFile (const juce::File& folderToWriteTo, juce::Time startTime)
{
    queuedEvents.reserve (64);
    eventsBeingWritten.reserve (64);

    if (openNewFile (folderToWriteTo, startTime))
    {
        deleteOldLogs (folderToWriteTo);
        startTimer (200);
    }
}

UpdateLogFile::~UpdateLogFile()
{
    stopTimer();
    writeQueuedEvents();
}

juce::File UpdateLogFile::defaultFolder()
{
   #if JUCE_WINDOWS
    return juce::File::getSpecialLocation (juce::File::windowsLocalAppData).getChildFile ("Tarrowind").getChildFile ("Logs");
   #else
    // The XDG base directory rules: a relative path in the variable is to be ignored.
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    const auto base = juce::File::isAbsolutePath (stateHome) ? juce::File (stateHome)
                                                             : juce::File ("~/.local/state");
    return base.getChildFile ("tarrowind");
   #endif
}

juce::String UpdateLogFile::fileNameFor (juce::Time startTime)
{
    return startTime.formatted ("%Y-%m-%d_%H-%M-%S.") + millisecondsOf (startTime) + ".log";
}

juce::File UpdateLogFile::getFile() const
{
    const juce::ScopedLock sl (queueLock);
    return stream != nullptr ? file : juce::File();
}

//==============================================================================
bool UpdateLogFile::openNewFile (const juce::File& folder, juce::Time startTime)
{
    if (folder == juce::File() || ! folder.createDirectory().wasOk())
        return false;

    // Two copies of the program started in the same millisecond each get a file of their own.
    auto candidate = folder.getChildFile (fileNameFor (startTime));

    for (int step = 1; candidate.exists() && step < 1000; ++step)
        candidate = folder.getChildFile (fileNameFor (startTime + juce::RelativeTime::milliseconds (step)));

    if (candidate.exists())
        return false;

    auto newStream = std::make_unique<juce::FileOutputStream> (candidate);

    if (! newStream->openedOk())
        return false;

    file = candidate;
    stream = std::move (newStream);
    return true;
}

void UpdateLogFile::deleteOldLogs (const juce::File& folder) const
{
    auto logs = folder.findChildFiles (juce::File::findFiles, false, logFilePattern);

    // The names sort by start time, oldest first.
    std::sort (logs.begin(), logs.end(), [] (const juce::File& a, const juce::File& b)
    {
        return a.getFileName() < b.getFileName();
    });

    auto toDelete = logs.size() - keptLogs;

    for (int i = 0; i < logs.size() && toDelete > 0; ++i)
    {
        // This run's own log stays, even if a clock put back makes it look old.
        if (logs[i] == file)
            continue;

        logs.getReference (i).deleteFile();
        --toDelete;
    }
}

//==============================================================================
void UpdateLogFile::addEvent (const juce::String& text)
{
    const auto now = juce::Time::currentTimeMillis();
    const juce::ScopedLock sl (queueLock);

    if (stream != nullptr)
        queuedEvents.push_back ({ now, text });
}

void UpdateLogFile::timerCallback()
{
    writeQueuedEvents();
}

void UpdateLogFile::writeQueuedEvents()
{
    {
        // Only the swap happens under the lock: a worker adding an event never waits on the disk.
        const juce::ScopedLock sl (queueLock);
        queuedEvents.swap (eventsBeingWritten);
    }

    if (eventsBeingWritten.empty())
        return;

    if (stream != nullptr)
    {
        juce::String lines;

        for (auto& event : eventsBeingWritten)
        {
            const juce::Time time (event.timeMs);

            lines << time.formatted ("%Y-%m-%d %H:%M:%S.") << millisecondsOf (time) << "  "
                  << event.text.replaceCharacters ("\r\n", "  ") << lineEnd;
        }

        if (stream->getPosition() + (juce::int64) lines.getNumBytesAsUTF8() > maxFileSize)
        {
            stream->writeText (juce::String ("The log is full; later events are left out.") + lineEnd, false, false, nullptr);
            stream->flush();
            stopRecording();
        }
        else if (! stream->writeText (lines, false, false, nullptr))
        {
            stopRecording();
        }
        else
        {
            // Flushed each time, so that the log is there even if the program does not end well.
            stream->flush();

            if (stream->getStatus().failed())
                stopRecording();
        }
    }

    eventsBeingWritten.clear();
}

void UpdateLogFile::stopRecording()
{
    // The file is closed once the lock is let go: a worker adding an event never waits on the disk.
    std::unique_ptr<juce::FileOutputStream> closing;

    {
        const juce::ScopedLock sl (queueLock);
        closing = std::move (stream);
    }
}
