/*
 * Runs updates against the simulated unit and checks the log they leave: the expected events in
 * order, an outcome line of a fixed form, and few lines in all. For each case LoggedUpdate resets
 * and prepares the unit, then starts a controller that writes to a log of its own, while the owner
 * records what it is told. The log is read only once the controller is destroyed, because its
 * destruction adds the last line. One test lets each update reach its end; the other destroys the
 * controller at a chosen point on the way.
 */
#include "RecordingLog.h"

#include "UpdateTestSupport.h"

#include <gtest/gtest.h>
#include <simunit_control.h>

#include <algorithm>
#include <regex>

namespace
{
    struct Case
    {
        const char* name;
        std::function<void()> prepareUnit;
        bool succeeds;
        UpdateFailure::Reason reason;   // when it fails; and the version, for one without firmware
        const char* version;
        // Each entry is only the start of a log line, and other lines may come between two
        // entries.
        juce::StringArray expectedInOrder;
    };

    // A controller that records into its own log, started on a unit prepared for the case.
    struct LoggedUpdate
    {
        LoggedUpdate (const std::function<void()>& prepareUnit, FirmwareCatalogue catalogue)
        {
            // The reset must come before prepareUnit, or it would wipe out what the case sets up;
            // the start comes last, so the controller meets the unit already prepared.
            simunit_reset();
            prepareUnit();
            owner.start (std::move (catalogue), &log);
        }

        // Declared before owner and so destroyed after it: if a failed ASSERT leaves the test
        // early, the controller that owner still holds can write its closing lines to a log that
        // exists.
        RecordingLog log;
        testsupport::RecordingOwner owner;
    };

    // Where the expected events are, in order, among all; -1 for the first one missing.
    int firstMissing (const juce::StringArray& events, const juce::StringArray& expected)
    {
        // Moves forward only, through all the expected entries. With events A, B, C, expecting A,
        // C gives -1, as B is passed over; expecting C, A gives 1, the index in expected of A,
        // because the search is already past the A in events.
        int position = 0;

        for (int e = 0; e < expected.size(); ++e)
        {
            while (position < events.size() && ! events[position].startsWith (expected[e]))
                ++position;

            if (position == events.size())
                return e;

            // Steps past the matched event, so that one line cannot satisfy two expected entries.
            ++position;
        }

        return -1;
    }
}

TEST (UpdateLogEvents, TellWhatHappenedWithoutALinePerCommand)
{
    using testsupport::texts::noResponse;
    using Reason = UpdateFailure::Reason;
    // Built once and copied into each LoggedUpdate, which moves from its own copy and leaves this
    // one whole for the next case.
    const auto catalogue = testsupport::catalogueWith (testsupport::smallImage());

    // Where an update succeeds, the reason and version are fillers that nothing reads. The two
    // spoilt answers end differently: after a bad CRC identify is sent again and the update
    // succeeds, while an unknown code in answer to erase ends as a unit without response.
    const Case cases[] =
    {
        { "clean update", [] {}, true, {}, "",
          { "Update controller started", "Device found: vendor 0x04d8, product 0xf045, path simulated-unit:04d8:f045",
            "Status: Device connected", "Status: Checking device...", "Bootloader version 4.1",
            "Firmware image: small.hex, 10 lines, " + juce::String (testsupport::programCommandsOfSmallImage) + " program commands", "Status: Erasing...", "Status: Programming...",
            "Update succeeded after ", "Update controller destroyed" } },

        { "answer with a bad CRC", [] { simunit_effect_command (SIMUNIT_CORRUPT_CRC, 1); }, true, {}, "",
          { "Status: Checking device...", "Answer with a bad CRC dropped, awaiting identify",
            "Re-sent identify (attempt 2 of 30)", "Bootloader version 4.1", "Update succeeded after " } },

        { "answer with an unknown code", [] { simunit_effect_command (SIMUNIT_WRONG_CODE, 2); }, false, Reason::noResponse, "",
          { "Status: Erasing...", "Answer with unknown code 0x06, awaiting erase",
            "Status: " + noResponse, "Update failed after " } },

        { "bootloader without an image", [] { simunit_set_version (9, 7); }, false, Reason::noFirmwareForVersion, "9.7",
          { "Bootloader version 9.7", "No firmware image for bootloader version 9.7", "Update failed after " } },

        { "two units", [] { simunit_set_second_unit (1); }, false, Reason::severalUnits, "",
          { "Update controller started", "2 devices found with vendor 0x04d8, product 0xf045 "
            "(paths simulated-unit:04d8:f045/",
            "Update failed after ", "Update controller destroyed" } },
    };

    // What the link logs of a unit that never appears is checked where its wait is waited
    // out, with the listing (BootLoaderTests.cpp); the lines of a silent unit's re-sends, in
    // the session's scripts.

    // Seconds with one decimal; a failure also tells how much of the image was programmed.
    const std::regex outcomeForm (R"(Update (succeeded|failed) after \d+\.\d s: \d+ commands sent, \d+ re-sent)"
                                  R"((; \d+\.\d % of the image programmed)?)");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoggedUpdate update (c.prepareUnit, catalogue);
        auto& log = update.log;
        auto& owner = update.owner;

        ASSERT_TRUE (owner.waitForTheEnd());
        // Writes "Update controller destroyed", which some cases expect as their last event, so it
        // has to come before the snapshot.
        owner.controller.reset();

        const auto events = log.snapshot();
        const auto missing = firstMissing (events, c.expectedInOrder);
        // The message is put together only on failure, when missing is a real index and not -1.
        EXPECT_EQ (missing, -1) << "missing: " << c.expectedInOrder[missing] << "\n" << events.joinIntoString ("\n");
        EXPECT_EQ (owner.finishedPages, c.succeeds ? 1 : 0);

        // The outcome's duration depends on the machine's speed: only its form is checked.
        const auto outcome = std::find_if (events.begin(), events.end(), [] (const juce::String& event)
        {
            return event.startsWith ("Update succeeded after ") || event.startsWith ("Update failed after ");
        });
        // Fatal, because the next check dereferences outcome.
        ASSERT_NE (outcome, events.end());
        // The whole line has to fit. The percentage is optional, as one form serves both outcomes:
        // "Update failed after 0.4 s: 2 commands sent, 0 re-sent" fits, but "after 4 s" would not,
        // for want of a decimal.
        EXPECT_TRUE (std::regex_match (outcome->toStdString(), outcomeForm)) << *outcome;

        // Rare events only: no line per command.
        EXPECT_LT (events.size(), 50) << events.joinIntoString ("\n");

        if (c.succeeds)
        {
            EXPECT_FALSE (events.joinIntoString ("\n").contains ("No response"));
        }
        else
        {
            // The page is told why, and the status of a unit without response stays last.
            ASSERT_EQ (owner.failures.size(), 1u);
            EXPECT_EQ (owner.failures[0].reason, c.reason);
            EXPECT_EQ (owner.failures[0].bootloaderVersion, juce::String (c.version));

            if (c.reason == Reason::noResponse)
            {
                EXPECT_EQ (owner.lastStatus(), noResponse);
            }
        }
    }
}

TEST (UpdateLogEvents, AControllerStoppedBeforeTheEndSaysInItsLastLineWhereAndHowFar)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepareUnit;
        // Asked repeatedly until it is true; the controller is destroyed then.
        std::function<bool()> reached;
        std::string outcome;
    };

    // Takes a fresh copy of the counters at each call, so that a condition being waited on sees
    // them change.
    const auto stats = [] { simunit_stats s; simunit_get_stats (&s); return s; };

    // The programming case counts 5 commands: identify, erase and three program commands. The
    // answer to the third is held back, so the update cannot move on before it is stopped and the
    // count stays exact.
    const Case cases[] =
    {
        { "waiting for the unit", [] { simunit_set_present (0); }, [&] { return stats().enumerate_calls > 0; },
          R"(Update stopped by the user while waiting for the unit after \d+\.\d s: 0 commands sent, 0 re-sent)" },

        { "programming", [] { simunit_gate_answer_to_code (3, 3); }, [&] { return stats().gate_holding == 1; },
          R"(Update stopped by the user while programming after \d+\.\d s: 5 commands sent, 0 re-sent; )"
          R"(\d+\.\d % of the image programmed)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoggedUpdate update (c.prepareUnit, FirmwareImages::forBootloaderVersion);
        auto& log = update.log;
        auto& owner = update.owner;

        ASSERT_TRUE (testsupport::runUntil (c.reached));
        // Destroying the controller is the stop itself; nothing else in the test asks for one.
        owner.controller.reset();

        const auto events = log.snapshot();
        // Fatal, as the lines below index the last two events.
        ASSERT_GE (events.size(), 2) << events.joinIntoString ("\n");
        EXPECT_EQ (events[events.size() - 1], "Update controller destroyed");
        EXPECT_TRUE (std::regex_match (events[events.size() - 2].toStdString(), std::regex (c.outcome)))
            << events.joinIntoString ("\n");
        // An owner that ends the update itself is shown neither page.
        EXPECT_EQ (owner.finishedPages + owner.errorPages, 0);
    }
}
