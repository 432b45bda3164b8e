#include "CoreScript.h"

#include <gtest/gtest.h>

/*  The watch for a unit plugged in, which starts the update by itself, as scripts on a
    virtual clock: on the page that asks for the unit (any unit listed alone), and on the
    page after a failure (only a unit that arrives). */

using namespace corescript;

namespace
{
    using Starts = UpdateCore::Starts;

    constexpr auto interval = UnitWatch::listingIntervalMs;

    bool startedByItself (const Script& script)
    {
        return ! script.pluggedInAt.empty();
    }
}

// A unit listed alone and free to claim starts the update at once: already there when the
// watch begins, or plugged in later, found within one listing interval.
TEST (UnitWatch, AUnitListedAloneStartsTheUpdateAtOnceOrAtTheNextListing)
{
    for (const TimeMs pluggedAt : { TimeMs (0), TimeMs (1000) })
    {
        SCOPED_TRACE (pluggedAt);
        Script script (Starts::whenPluggedIn);

        if (pluggedAt > 0)
        {
            script.runUntil (pluggedAt);
            EXPECT_FALSE (startedByItself (script));
            EXPECT_EQ (script.countCalls ("list"), (int) (pluggedAt / interval) + 1);
            EXPECT_EQ (script.core.getPhase(), UpdateCore::Phase::watchingForUnit);
        }

        script.listed = { unitPath };
        script.runUntil (pluggedAt + interval);

        ASSERT_EQ (script.pluggedInAt.size(), 1u);
        EXPECT_GE (script.pluggedInAt[0], pluggedAt);
        EXPECT_LE (script.pluggedInAt[0] - pluggedAt, interval);
        EXPECT_TRUE (script.logs.contains ("Unit plugged in: the update starts by itself"));
        EXPECT_EQ (script.lastSent(), CommandTable::identify);
        EXPECT_EQ (script.countCalls ("claim " + unitPath), 1) << "the watch's claim is the update's";
        EXPECT_EQ (script.countCalls ("open " + unitPath), 1);

        script.answerEverything();
        EXPECT_TRUE (script.succeeded);
        EXPECT_EQ (script.pluggedInAt.size(), 1u);
    }
}

// Two units listed start nothing, however long they stay; one of them taken away, the other
// starts the update.
TEST (UnitWatch, TwoUnitsStartNothing)
{
    Script script (Starts::whenPluggedIn);
    script.listed = { "first", "second" };
    script.runUntil (10000);

    EXPECT_FALSE (startedByItself (script));
    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.countCalls ("claim first") + script.countCalls ("claim second"), 0);
    EXPECT_TRUE (script.sent.empty());

    script.listed = { "second" };
    script.runUntil (10000 + interval);
    EXPECT_TRUE (startedByItself (script));
    EXPECT_EQ (script.countCalls ("open second"), 1);
}

// A unit that another copy of the program has claimed starts nothing and is not opened; the
// watch goes on, and takes it once that copy has let it go.
TEST (UnitWatch, AUnitClaimedByAnotherCopyStartsNothingUntilItIsFree)
{
    Script script (Starts::whenPluggedIn);
    script.claimHeldElsewhere = true;
    script.listed = { unitPath };
    script.runUntil (3000);

    EXPECT_FALSE (startedByItself (script));
    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.countCalls ("open " + unitPath), 0);
    EXPECT_EQ (std::count_if (script.logs.begin(), script.logs.end(), [] (const juce::String& l) { return l.contains ("another copy"); }), 1);

    script.claimHeldElsewhere = false;
    script.runUntil (3000 + interval);
    EXPECT_TRUE (startedByItself (script));
}

// After a failure only an arrival starts the update: the unit that failed stays listed and
// never starts a loop; taken out and put back, it is an arrival.
TEST (UnitWatch, AfterAFailureOnlyAUnitPluggedInAnewStartsTheUpdate)
{
    {
        SCOPED_TRACE ("the unit that failed stays listed");
        Script script (Starts::whenPluggedInAnew);
        script.listed = { unitPath };
        script.runUntil (60000);

        EXPECT_FALSE (startedByItself (script));
        EXPECT_EQ (script.countCalls ("claim " + unitPath), 0);
        EXPECT_TRUE (script.sent.empty());
    }

    {
        SCOPED_TRACE ("taken out and put back");
        Script script (Starts::whenPluggedInAnew);
        script.listed = { unitPath };
        script.runUntil (1000);
        script.listed.clear();
        script.runUntil (1000 + interval);
        EXPECT_FALSE (startedByItself (script));

        script.listed = { unitPath };
        script.runUntil (1000 + 2 * interval);
        EXPECT_TRUE (startedByItself (script));
        EXPECT_EQ (script.lastSent(), CommandTable::identify);
    }

    {
        SCOPED_TRACE ("none listed at the failure, one plugged in");
        Script script (Starts::whenPluggedInAnew);
        script.runUntil (2000);
        script.listed = { unitPath };
        script.runUntil (2000 + interval);
        EXPECT_TRUE (startedByItself (script));
    }

    {
        SCOPED_TRACE ("another arrives beside the one that failed");
        Script script (Starts::whenPluggedInAnew);
        script.listed = { unitPath };
        script.runUntil (1000);
        script.listed = { unitPath, "another" };
        script.runUntil (5000);
        EXPECT_FALSE (startedByItself (script)) << "two listed";
    }
}

// The user may ask for the update while the watch runs: the wait for the unit starts then,
// as without a watch, and nothing starts twice.
TEST (UnitWatch, AskingWhileWatchingStartsTheUsualWait)
{
    Script script (Starts::whenPluggedIn);
    script.runUntil (1000);
    script.startNow();
    EXPECT_EQ (script.core.getPhase(), UpdateCore::Phase::waitingForUnit);

    script.runUntil (1000 + UnitSearch::unitWaitMs);
    ASSERT_TRUE (script.ended);
    EXPECT_EQ (script.failure.reason, Reason::noUnit);
    EXPECT_EQ (script.endedAt, 1000 + UnitSearch::unitWaitMs) << "the wait runs from the request";
    EXPECT_FALSE (startedByItself (script));

    // Asked again once it has ended, or while it runs: nothing changes.
    Script running (Starts::whenPluggedIn);
    running.listed = { unitPath };
    running.start();
    ASSERT_TRUE (startedByItself (running));
    running.startNow();
    running.answerEverything();
    EXPECT_TRUE (running.succeeded);
    EXPECT_EQ (running.countCalls ("list"), 1);
    EXPECT_EQ (running.countSent (CommandTable::identify), 1);
}

// Left (its page closed, or the program quit), a watch ends without a word in the log and
// gives back what it holds.
TEST (UnitWatch, AWatchLeftEndsQuietly)
{
    Script script (Starts::whenPluggedIn);
    script.runUntil (1000);
    const auto logLines = script.logs.size();
    script.stop();

    EXPECT_TRUE (script.core.hasEnded());
    EXPECT_FALSE (script.ended) << "nobody is told";
    EXPECT_EQ (script.logs.size(), logLines);
    EXPECT_EQ (script.calls.back().what, "release");

    script.listed = { unitPath };
    script.runUntil (5000);
    EXPECT_FALSE (startedByItself (script));
}

//==============================================================================
/*  Where the system tells of each device plugged in or out, its notices set the watch's
    pace: a notice lists at once and then quickly for a moment, and a slow listing behind
    them finds a unit that no notice told of. */
namespace
{
    constexpr auto slowInterval = UnitWatch::listingIntervalWithNoticesMs;
    constexpr auto quickSpell = UnitWatch::quickListingAfterNoticeMs;

    struct WatchToldOfDevices : Script
    {
        explicit WatchToldOfDevices (Starts starts = Starts::whenPluggedIn) : Script (starts)
        {
            systemReportsDeviceChanges = true;
        }
    };

    int countNoticesLogged (const Script& script)
    {
        return (int) std::count (script.logs.begin(), script.logs.end(), juce::String ("The system reports a device plugged in or out"));
    }
}

TEST (UnitWatchToldOfDevices, ANoticeFindsTheUnitAtOnceOrSoonAfterAndTheSlowListingFindsItWithout)
{
    struct Case
    {
        const char* what;
        TimeMs pluggedAt;       // listed from then on
        TimeMs noticeAt;        // -1: no notice comes
        TimeMs expectedStart;
    };

    const Case cases[] = {
        { "the notice comes once it is listed",       7000, 7000, 7000 },
        { "the notice comes before it can be listed", 7300, 7000, 7000 + interval },
        { "listable at the end of the quick spell",   8900, 7000, 7000 + quickSpell },
        { "no notice comes",                          7000, -1,   2 * slowInterval },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        WatchToldOfDevices script;

        const auto firstEvent = c.noticeAt >= 0 ? juce::jmin (c.pluggedAt, c.noticeAt) : c.pluggedAt;
        script.runUntil (firstEvent);
        EXPECT_EQ (script.countCalls ("list"), 1 + (int) (firstEvent / slowInterval)) << "listed slowly until then";

        for (TimeMs t = firstEvent; ! startedByItself (script) && t <= 3 * slowInterval; t += 100)
        {
            script.runUntil (t);

            if (t == c.pluggedAt)
                script.listed = { unitPath };

            if (t == c.noticeAt)
                script.devicesChanged();
        }

        ASSERT_EQ (script.pluggedInAt.size(), 1u);
        EXPECT_EQ (script.pluggedInAt[0], c.expectedStart);
        EXPECT_EQ (countNoticesLogged (script), c.noticeAt >= 0 ? 1 : 0);

        script.answerEverything();
        EXPECT_TRUE (script.succeeded);
    }
}

// A notice of some other device lists quickly for a moment only; the slow pace comes back.
TEST (UnitWatchToldOfDevices, AfterTheQuickSpellTheSlowPaceComesBack)
{
    WatchToldOfDevices script;
    script.runUntil (1000);
    script.devicesChanged();
    script.runUntil (1000 + quickSpell + interval);
    const auto listingsAfterNotice = script.countCalls ("list") - 1;
    EXPECT_EQ (listingsAfterNotice, quickSpell / interval + 1) << "at the notice, then quickly to the spell's end";

    script.runUntil (1000 + quickSpell + interval + 3 * slowInterval);
    EXPECT_EQ (script.countCalls ("list") - 1 - listingsAfterNotice, 3);
    EXPECT_FALSE (startedByItself (script));
}

// After a failure the notices change nothing of what counts as an arrival: the unit that
// failed stays listed through notices of other devices, and starts the update only once it
// has been seen gone.
TEST (UnitWatchToldOfDevices, AfterAFailureTheUnitThatStaysListedStartsNothingTakenOutAndBackItDoes)
{
    WatchToldOfDevices script (Starts::whenPluggedInAnew);
    script.listed = { unitPath };
    script.runUntil (1000);
    script.devicesChanged();
    script.runUntil (20000);
    EXPECT_FALSE (startedByItself (script));

    script.listed.clear();
    script.devicesChanged();
    script.runUntil (21000);
    script.listed = { unitPath };
    script.devicesChanged();
    EXPECT_TRUE (startedByItself (script));
    EXPECT_EQ (script.pluggedInAt[0], 21000);
}

// Told of a device during the update or after it, the core lists nothing: the log says so
// while it runs, and the update goes on.
TEST (UnitWatchToldOfDevices, NoticesDuringTheUpdateListNothing)
{
    WatchToldOfDevices script;
    script.listed = { unitPath };
    script.start();
    ASSERT_TRUE (startedByItself (script));

    script.give (identifyAnswer);
    script.devicesChanged();
    script.answerEverything();
    script.devicesChanged();

    EXPECT_TRUE (script.succeeded);
    EXPECT_EQ (script.countCalls ("list"), 1);
    EXPECT_EQ (countNoticesLogged (script), 1) << "logged while the update ran, not after its end";
    EXPECT_TRUE (script.afterEnd.isEmpty());
}
