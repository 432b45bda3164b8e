#include "CoreScript.h"

#include <gtest/gtest.h>

/*  The update's life before the unit is open, and its ends: the wait for the unit, the
    exactly-one rule, the claim and the open, the stop in each stage and what is given back,
    as scripts on a virtual clock. */

using namespace corescript;

namespace
{
    juce::StringArray whatWasDone (const Script& script)
    {
        juce::StringArray done;

        for (const auto& call : script.calls)
            done.add (call.what + " @" + juce::String (call.at));

        return done;
    }

    juce::StringArray listingsUpTo (TimeMs last)
    {
        juce::StringArray listings;

        for (TimeMs t = 0; t < last; t += UnitSearch::relistIntervalMs)
            listings.add ("list @" + juce::String (t));

        listings.add ("list @" + juce::String (last));
        return listings;
    }

    bool logged (const Script& script, const juce::String& start)
    {
        return std::any_of (script.logs.begin(), script.logs.end(), [&start] (const juce::String& line) { return line.startsWith (start); });
    }
}

// Without a unit the devices are listed every 150 ms, the last time at the end of the wait,
// and the update fails then, having claimed and opened nothing. The absence is logged once.
TEST (UnitSearch, WithoutAUnitTheDevicesAreListedThroughoutTheWaitThenTheUpdateFails)
{
    Script script;
    script.runUntil (UnitSearch::unitWaitMs - 1);
    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.core.nextDeadline(), UnitSearch::unitWaitMs);

    script.runUntil (UnitSearch::unitWaitMs);
    ASSERT_TRUE (script.ended);
    EXPECT_EQ (script.failure.reason, Reason::noUnit);
    EXPECT_EQ (script.endedAt, UnitSearch::unitWaitMs);

    auto expected = listingsUpTo (UnitSearch::unitWaitMs);
    expected.add ("release @2000");
    EXPECT_EQ (whatWasDone (script), expected);
    EXPECT_TRUE (script.statuses.isEmpty());
    EXPECT_EQ (script.logs.indexOf ("No device found with vendor 0x04d8, product 0xf045; looking again every 150 ms while waiting for it"), 0);
    EXPECT_EQ (std::count_if (script.logs.begin(), script.logs.end(), [] (const juce::String& l) { return l.startsWith ("No device found"); }), 1);

    // A unit that appears afterwards is never looked at.
    script.listed = { unitPath };
    script.runUntil (10000);
    EXPECT_EQ (script.calls.size(), (size_t) expected.size());
    EXPECT_TRUE (script.afterEnd.isEmpty());
}

// A unit that the system sets up late is found at the next listing: claimed, opened, the
// computer kept awake, and then identify goes out, in that order.
TEST (UnitSearch, ALateUnitIsFoundAtTheNextListingClaimedOpenedAndIdentified)
{
    Script script;
    script.runUntil (700);
    script.listed = { unitPath };
    script.runUntil (760);

    auto expected = listingsUpTo (750);
    expected.addArray ({ "claim " + unitPath + " @750", "open " + unitPath + " @750", "keep awake @750" });
    EXPECT_EQ (whatWasDone (script), expected);
    ASSERT_EQ (script.sent.size(), 1u);
    EXPECT_EQ (script.sent[0].code, CommandTable::identify);
    EXPECT_EQ (script.sent[0].at, 750);
    EXPECT_TRUE (script.holdsClaim && script.deviceOpen && script.keptAwake);
    EXPECT_TRUE (logged (script, "Device found: vendor 0x04d8, product 0xf045, path " + unitPath));
    EXPECT_EQ (script.statuses, juce::StringArray ({ "Device connected", "Checking device..." }));

    // Found, the unit is not listed again.
    script.answerEverything();
    EXPECT_TRUE (script.succeeded);
    EXPECT_EQ (script.countCalls ("list"), expected.size() - 3);
}

// With more than one device listed, at once or later in the wait, none is claimed or opened
// and the update fails: which one the system lists first is chance.
TEST (UnitSearch, WithSeveralUnitsListedNoneIsClaimedOrOpened)
{
    for (const TimeMs appearAt : { 0, 400 })
    {
        SCOPED_TRACE (appearAt);
        Script script;

        if (appearAt > 0)
            script.runUntil (appearAt - 1);

        script.listed = { "first", "second" };
        script.runUntil (appearAt + UnitSearch::relistIntervalMs);

        ASSERT_TRUE (script.ended);
        EXPECT_EQ (script.failure.reason, Reason::severalUnits);
        EXPECT_EQ (script.endedAt, appearAt == 0 ? 0 : 450);
        EXPECT_EQ (script.countCalls ("claim first") + script.countCalls ("claim second"), 0);
        EXPECT_EQ (script.countCalls ("open first") + script.countCalls ("open second"), 0);
        EXPECT_TRUE (script.sent.empty());
        EXPECT_TRUE (logged (script, "2 devices found with vendor 0x04d8, product 0xf045 (paths first, second); none is updated"));
    }
}

// A unit that another copy of the program has claimed is left alone at once: not opened,
// not waited for.
TEST (UnitSearch, AUnitClaimedByAnotherCopyIsNeitherOpenedNorWaitedFor)
{
    Script script;
    script.claimHeldElsewhere = true;
    script.open();

    ASSERT_TRUE (script.ended);
    EXPECT_EQ (script.failure.reason, Reason::unitInUse);
    EXPECT_EQ (script.endedAt, 0);
    EXPECT_EQ (whatWasDone (script), juce::StringArray ("list @0", "claim " + unitPath + " @0", "release @0"));
    EXPECT_TRUE (logged (script, "Device found: vendor 0x04d8, product 0xf045, path " + unitPath
                                     + "; another copy of the program is updating it, so nothing is sent to it"));
}

// A listed unit that cannot be opened (it went between the listing and the open, or the
// system has not set it up yet) gives its claim back and is looked for again; said once.
TEST (UnitSearch, AUnitThatCannotBeOpenedIsLookedForAgainWithoutItsClaim)
{
    {
        SCOPED_TRACE ("opens at the third try");
        Script script;
        script.unopenable = { unitPath };
        script.open();
        script.runUntil (UnitSearch::relistIntervalMs);
        EXPECT_FALSE (script.holdsClaim) << "the claim is given back until the unit opens";
        script.unopenable.clear();
        script.runUntil (2 * UnitSearch::relistIntervalMs);

        EXPECT_EQ (whatWasDone (script), juce::StringArray ("list @0", "claim " + unitPath + " @0", "open " + unitPath + " @0", "release @0",
                                                               "list @150", "claim " + unitPath + " @150", "open " + unitPath + " @150", "release @150",
                                                               "list @300", "claim " + unitPath + " @300", "open " + unitPath + " @300", "keep awake @300"));
        EXPECT_EQ (script.lastSent(), CommandTable::identify);
        EXPECT_EQ (script.logs.indexOf ("Device found: vendor 0x04d8, product 0xf045, path " + unitPath + "; it could not be opened"), 0);
        EXPECT_EQ (std::count_if (script.logs.begin(), script.logs.end(), [] (const juce::String& l) { return l.contains ("could not be opened"); }), 1);
    }

    {
        SCOPED_TRACE ("gone while listed");
        Script script;
        script.unopenable = { unitPath };
        script.open();
        script.runUntil (UnitSearch::unitWaitMs);

        ASSERT_TRUE (script.ended);
        EXPECT_EQ (script.failure.reason, Reason::noUnit);
        EXPECT_EQ (script.endedAt, UnitSearch::unitWaitMs);
        EXPECT_FALSE (script.holdsClaim || script.deviceOpen);
        EXPECT_TRUE (script.sent.empty());
    }
}

//==============================================================================
// Stopped in any stage, the update gives back what it took, logs how far it got, and tells
// its owner nothing; every later event is absorbed.
TEST (UpdateCoreStop, AStopInEachStageGivesEverythingBackAndIsLogged)
{
    struct Case
    {
        const char* phase;
        std::function<void (Script&)> reach;
    };

    const std::vector<Case> cases {
        { "while waiting for the unit", [] (Script& s) { s.runUntil (500); } },
        { "while identifying the unit", [] (Script& s) { s.open(); } },
        { "while erasing", [] (Script& s) { s.open(); s.give (identifyAnswer); } },
        { "while programming", [] (Script& s) { s.open(); s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.phase);
        Script script;
        c.reach (script);
        ASSERT_FALSE (script.ended);
        const auto sentBefore = script.sent.size();
        const auto statusesBefore = script.statuses;

        script.stop();
        EXPECT_TRUE (script.core.hasEnded());
        EXPECT_FALSE (script.ended) << "the owner who stopped it is told nothing";
        ASSERT_FALSE (script.calls.empty());
        EXPECT_EQ (script.calls.back().what, "release");
        EXPECT_FALSE (script.holdsClaim || script.deviceOpen || script.keptAwake);
        ASSERT_FALSE (script.logs.isEmpty());
        EXPECT_TRUE (script.logs[script.logs.size() - 1].startsWith (juce::String ("Update stopped by the user ") + c.phase + " after "))
            << script.logs[script.logs.size() - 1];

        // Nothing moves after the stop.
        script.listed = { unitPath };
        script.give (identifyAnswer);
        script.runUntil (script.now + 20000);
        script.stop();
        EXPECT_EQ (script.sent.size(), sentBefore);
        EXPECT_EQ (script.statuses, statusesBefore);
        EXPECT_EQ (script.calls.back().what, "release");
        EXPECT_EQ (script.countCalls ("release"), 1);
    }
}

// Whichever way an update ends, what was taken is given back right after the end, and
// the owner heard which model the unit is before its statuses went on.
TEST (UpdateCoreEnd, EveryEndGivesBackTheClaimTheDeviceAndTheWakefulness)
{
    struct Case
    {
        const char* name;
        std::function<void (Script&)> play;
        bool succeeds;
    };

    const std::vector<Case> cases {
        { "success", [] (Script& s) { s.open(); s.answerEverything(); }, true },
        { "a silent unit", [] (Script& s) { s.open(); while (! s.ended && s.toNextDeadline()) {} }, false },
        { "a unit gone", [] (Script& s) { s.open(); s.give (identifyAnswer); s.gone(); }, false },
        { "a version without an image", [] (Script& s) { s.open(); s.give (answer ({ 1, 4, 2 })); }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Script script;
        c.play (script);

        ASSERT_TRUE (script.ended);
        EXPECT_EQ (script.succeeded, c.succeeds);
        EXPECT_FALSE (script.holdsClaim || script.deviceOpen || script.keptAwake);
        EXPECT_EQ (script.calls.back().what, "release");
        EXPECT_EQ (script.calls.back().at, script.endedAt);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");

        if (c.succeeds)
        {
            ASSERT_EQ (script.identified.size(), 1u);
            EXPECT_EQ (script.installed.data, script.identified[0].data);
            EXPECT_STREQ (script.installed.name, "small.hex");
        }
    }
}
