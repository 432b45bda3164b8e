/*
 * Checks the log of an update run from the outside, by the names, the number and the text of the
 * files it leaves in a throwaway folder, then the default log folder and the command-line options
 * that print. Events are queued by addEvent and reach the disk through the message loop's timer,
 * an explicit writeQueuedEvents or the log's destruction. Tests that read a finished file
 * therefore keep its path outside a block and let the log die inside it. The last two tests use no
 * fixture and touch only the process's environment and standard output.
 */
#include "UpdateLogFile.h"
#include "CommandLineOptions.h"

#include "MessageThreadEnvironment.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>
#include <simunit_control.h>

#include <cstdlib>
#include <thread>

namespace
{
    // The logs a folder holds, oldest first.
    juce::StringArray logNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (auto& f : folder.findChildFiles (juce::File::findFiles, false, "*.log"))
            names.add (f.getFileName());

        // A folder listing has no promised order. The names start with year, month and day, so a
        // plain text sort is also a sort by time.
        names.sort (false);
        return names;
    }

    // Months count from 0: this is the 7th of May.
    const juce::Time someStartTime (2024, 4, 7, 14, 3, 27, 512, true);
}

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here may delete it.
static const auto* const messageThreadEnvironment = ::testing::AddGlobalTestEnvironment (new testsupport::MessageThreadEnvironment());

class UpdateLogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This only picks an unused name and creates nothing, so a log opened here has to make the
        // folder itself.
        folder = juce::File::createTempFile ("logs");
    }

    void TearDown() override
    {
        folder.deleteRecursively();
    }

    juce::File folder;
};

//==============================================================================
TEST_F (UpdateLogFileTest, NamesTheFileByItsStartTimeSoThatNamesSortByTime)
{
    EXPECT_EQ (UpdateLogFile::fileNameFor (someStartTime), "2024-05-07_14-03-27.512.log");

    // 600 ms before 27.512 is 26.912: the milliseconds rise while the seconds fall, so the order
    // holds only if seconds come first in the name.
    const auto earlier = UpdateLogFile::fileNameFor (someStartTime - juce::RelativeTime::milliseconds (600));
    const auto later = UpdateLogFile::fileNameFor (someStartTime + juce::RelativeTime::hours (30));
    EXPECT_LT (earlier, UpdateLogFile::fileNameFor (someStartTime));
    EXPECT_GT (later, UpdateLogFile::fileNameFor (someStartTime));

    UpdateLogFile log (folder, someStartTime);
    EXPECT_EQ (log.getFile(), folder.getChildFile ("2024-05-07_14-03-27.512.log"));
    EXPECT_TRUE (log.getFile().existsAsFile());
}

TEST_F (UpdateLogFileTest, KeepsTheNewestTwentyLogsAndNothingElseIsTouched)
{
    struct Case
    {
        int logsBefore;
        int startOffsetHours;   // of the new log, against the newest one before it
        // Counts the new log but not the strangers.
        int expectedLogs;
    };

    // The last case is a clock put back: the new log is the oldest by name, and stays anyway.
    for (const auto& c : { Case { 0, 1, 1 }, Case { 19, 1, 20 }, Case { 20, 1, 20 }, Case { 35, 1, 20 }, Case { 25, -100, 20 } })
    {
        SCOPED_TRACE (juce::String (c.logsBefore) + " logs before");
        // The cases share one folder, so what the last one left must go first.
        folder.deleteRecursively();
        folder.createDirectory();

        for (int i = 0; i < c.logsBefore; ++i)
            folder.getChildFile (UpdateLogFile::fileNameFor (someStartTime + juce::RelativeTime::minutes (i))).replaceWithText ("old\n");

        // Two of these end in .log and one even starts with a date, so neither the extension nor
        // the date alone may mark a file for deletion.
        const auto strangers = { "notes.txt", "support.log", "2024-05-07.log" };

        for (auto* name : strangers)
            folder.getChildFile (name).replaceWithText ("the user's\n");

        const auto before = logNamesIn (folder);
        // For the case of 25 logs and -100 hours: 14:03 plus 25 minutes is 14:28 on the 7th, and
        // 100 hours earlier is 10:28 on the 3rd. Of 26 logs, the six oldest of the former ones
        // must go.
        const auto start = someStartTime + juce::RelativeTime::minutes (c.logsBefore) + juce::RelativeTime::hours (c.startOffsetHours);
        UpdateLogFile log (folder, start);

        for (auto* name : strangers)
            EXPECT_TRUE (folder.getChildFile (name).existsAsFile()) << name;

        auto after = logNamesIn (folder);
        after.removeString ("support.log");
        after.removeString ("2024-05-07.log");
        EXPECT_EQ (after.size(), c.expectedLogs);
        EXPECT_TRUE (after.contains (log.getFile().getFileName()));

        // What was deleted is the oldest.
        for (auto& name : before)
        {
            // The log's own names have an underscore between date and time; the strangers have
            // none.
            if (after.contains (name) || ! name.containsChar ('_'))
                continue;

            for (auto& kept : after)
            {
                // The new log is left out because, with the clock put back, it sorts before the
                // deleted ones.
                if (kept != log.getFile().getFileName())
                {
                    EXPECT_LT (name, kept);
                }
            }
        }
    }
}

TEST_F (UpdateLogFileTest, WritesOneTimedUtf8LinePerEventInTheOrderTheyCame)
{
    juce::File file;

    {
        // Nothing in this block asks for a write, so the lines must be on disk once the log is
        // destroyed.
        UpdateLogFile log (folder, someStartTime);
        file = log.getFile();

        log.addEvent ("first");
        std::thread worker ([&] { log.addEvent ("from the worker"); });
        // Joining before the next event fixes the order; otherwise the worker's line could land
        // anywhere after the first.
        worker.join();
        // The literal is split before the "e" because that is a hex digit too and would be read as
        // part of the escape \x9f.
        log.addEvent (juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"));
        log.addEvent ("two\nlines\r\nmade one");
    }

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto text = juce::String::fromUTF8 ((const char*) bytes.getData(), (int) bytes.getSize());
    EXPECT_TRUE (text.containsNonWhitespaceChars());
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString ((const char*) bytes.getData(), (int) bytes.getSize()));

    auto lines = juce::StringArray::fromLines (text.trimEnd());
    ASSERT_EQ (lines.size(), 4) << text;

    // Each line-end character becomes one space, so "\r\n" leaves two.
    const juce::StringArray expected { "first", "from the worker", juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"), "two lines  made one" };

    for (int i = 0; i < lines.size(); ++i)
    {
        // e.g. "2024-05-07 14:03:27.512  first"
        const auto& line = lines[i];
        // Date (10), space (1) and time with milliseconds (12) make 23 characters; after two
        // spaces the event's text starts at column 25.
        EXPECT_TRUE (line.substring (0, 23).containsOnly ("0123456789-:. ")) << line;
        EXPECT_EQ (line[10], ' ');
        EXPECT_EQ (line[19], '.');
        EXPECT_EQ (line.substring (23), "  " + expected[i]);
    }
}

TEST_F (UpdateLogFileTest, AnUpdateStoppedByClosingTheWindowEndsWithItsOutcome)
{
    // The gate holds the answer to the third program command: the update is mid-way when
    // its controller goes, as it does with the window.
    simunit_reset();
    simunit_gate_answer_to_code (3, 3);

    juce::File file;

    {
        UpdateLogFile log (folder, someStartTime);
        file = log.getFile();

        // Declared after the log, so that it is destroyed first: the controller holds a pointer to
        // the log.
        testsupport::RecordingOwner owner;
        owner.start (FirmwareImages::forBootloaderVersion, &log);
        ASSERT_EQ (simunit_wait_for_gate (60000), 1);
        owner.controller.reset();
    }

    const auto lines = juce::StringArray::fromLines (file.loadFileAsString().trimEnd());
    // The two last lines are read by index below.
    ASSERT_GE (lines.size(), 2);
    EXPECT_EQ (lines[lines.size() - 1].substring (25), "Update controller destroyed");

    const auto outcome = lines[lines.size() - 2].substring (25);
    EXPECT_TRUE (outcome.startsWith ("Update stopped by the user while programming after ")) << outcome;
    EXPECT_TRUE (outcome.endsWith (" % of the image programmed")) << outcome;
    simunit_reset();
}

TEST_F (UpdateLogFileTest, WritesOnItsOwnWhileTheProgramRuns)
{
    // The log stays alive during the wait, so its destructor cannot be what wrote the line.
    UpdateLogFile log (folder, someStartTime);
    log.addEvent ("Page shown: connecting");

    // No call to write: the message loop's timer does it, so a run that ends badly still leaves its log.
    EXPECT_TRUE (testsupport::runUntil ([&] { return log.getFile().loadFileAsString().contains ("Page shown: connecting"); }));
}

TEST_F (UpdateLogFileTest, AFolderThatCannotBeWrittenRecordsNothingAndComplainsNowhere)
{
    const auto blocker = folder.getChildFile ("a-file");
    folder.createDirectory();
    blocker.replaceWithText ("not a folder");

    // First the folder's own path is a file, then its parent is, so the folder cannot be created
    // either way.
    for (const auto& unwritable : { blocker, blocker.getChildFile ("tarrowind") })
    {
        {
            UpdateLogFile log (unwritable);
            EXPECT_FALSE (log.getFile().exists());
            log.addEvent ("lost");
            log.writeQueuedEvents();
        }

        EXPECT_EQ (blocker.loadFileAsString(), "not a folder");
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    }
}

TEST_F (UpdateLogFileTest, TwoRunsStartedInTheSameMillisecondGetAFileEach)
{
    UpdateLogFile first (folder, someStartTime);
    // Both logs are open at once and would get the same name from fileNameFor, so the second has
    // to find another.
    UpdateLogFile second (folder, someStartTime);

    EXPECT_TRUE (first.getFile().existsAsFile());
    EXPECT_TRUE (second.getFile().existsAsFile());
    EXPECT_NE (first.getFile(), second.getFile());
}

TEST_F (UpdateLogFileTest, StopsAtItsSizeLimit)
{
    juce::File file;

    {
        UpdateLogFile log (folder, someStartTime);
        file = log.getFile();
        const auto line = juce::String::repeatedString ("x", 200);

        for (int i = 0; i < 10000; ++i)
        {
            log.addEvent (line);

            // Writes after events 1, 101, 201 and so on, so the limit must hold across many
            // writes; the last 99 events are left to the destructor.
            if (i % 100 == 0)
                log.writeQueuedEvents();
        }
    }

    // The closing note counts towards the limit as well.
    EXPECT_LE (file.getSize(), UpdateLogFile::maxFileSize);
    EXPECT_GT (file.getSize(), UpdateLogFile::maxFileSize / 2);
    EXPECT_TRUE (file.loadFileAsString().trimEnd().endsWith ("The log is full; later events are left out."));
}

TEST (UpdateLogFolder, FollowsTheStateHomeOfThePlatform)
{
   #if JUCE_WINDOWS
    EXPECT_TRUE (UpdateLogFile::defaultFolder().getFullPathName().endsWith ("\\Tarrowind\\Logs"));
   #else
    struct Case { const char* stateHome; juce::File expected; };

    const auto before = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});
    // The call above gives an empty string both for an unset variable and for an empty one;
    // restoring it needs the difference.
    const bool wasSet = std::getenv ("XDG_STATE_HOME") != nullptr;

    // An empty or relative value counts as unset and gives the folder under the home directory.
    for (const auto& c : { Case { "/tmp/state", juce::File ("/tmp/state/tarrowind") },
                           Case { "relative/state", juce::File ("~/.local/state/tarrowind") },
                           Case { "", juce::File ("~/.local/state/tarrowind") },
                           Case { nullptr, juce::File ("~/.local/state/tarrowind") } })
    {
        if (c.stateHome != nullptr)
            setenv ("XDG_STATE_HOME", c.stateHome, 1);
        else
            unsetenv ("XDG_STATE_HOME");

        EXPECT_EQ (UpdateLogFile::defaultFolder(), c.expected) << (c.stateHome != nullptr ? c.stateHome : "(unset)");
    }

    // The environment belongs to the whole process, so later tests must find it as it was. The
    // checks above are EXPECTs, which do not return early past this.
    if (wasSet)
        setenv ("XDG_STATE_HOME", before.toRawUTF8(), 1);
    else
        unsetenv ("XDG_STATE_HOME");
   #endif
}

TEST (CommandLine, PrintsOnlyForItsOwnOptionsAndIgnoresTheRest)
{
    struct Case { const char* commandLine; bool handled; };

    const juce::File folder ("/tmp/the-logs");

    for (const auto& c : { Case { "", false },
                           Case { "--verbose", false },
                           Case { "log-folder", false },
                           Case { "--log-folder", true },
                           Case { "something --log-folder", true },
                           Case { "\"--log-folder\"", true },
                           Case { "--help", true } })
    {
        testing::internal::CaptureStdout();
        const auto handled = CommandLineOptions::handlePrintingOption (c.commandLine, folder);
        const auto printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ (handled, c.handled) << c.commandLine;
        // Output must appear exactly when the option was handled, so an ignored command line
        // prints nothing.
        EXPECT_EQ (printed.empty(), ! c.handled) << c.commandLine;
    }

    EXPECT_TRUE (CommandLineOptions::helpText().contains ("--log-folder"));
}
