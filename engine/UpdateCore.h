#pragma once

#include <juce_core/juce_core.h>

#include "ActionQueue.h"
#include "FirmwareImages.h"
#include "UnitSearch.h"
#include "UnitWatch.h"
#include "UpdateActions.h"
#include "UpdateProtocol.h"

#include <vector>

/*  One firmware update's whole life, decided without I/O: the watch for a unit plugged in
    (UnitWatch), the wait for the unit (UnitSearch), the protocol once it is open
    (UpdateProtocol), the end, the stop, and the release of whatever was taken.

    It owns no thread and reads no clock: whoever runs it (UpdateDriver) tells it what
    happened, with the time it happened, and carries out the actions it asks for, in order.
    It waits for nothing: between two events it asks only to be told of the time again at
    nextDeadline().

    The end comes once, succeeded or failed, as the last report; every later event is
    absorbed.
*/
class UpdateCore
{
public:
    using TimeMs = UpdateTimeMs;

    enum class Phase
    {
        watchingForUnit,
        waitingForUnit,
        identifying,
        erasing,
        programming,
        starting,
        succeeded,
        failed
    };

    /** When the update starts. */
    enum class Starts
    {
        now,                  // the user asked for it
        whenPluggedIn,        // once exactly one unit is listed, or the user asks
        whenPluggedInAnew     // the same, for a unit not listed at the start: the first try failed
    };

    /** Log lines are asked for only when keepsLog is set. */
    UpdateCore (FirmwareCatalogue catalogue, UnitSearch::UnitIds unitIds, bool keepsLog, Starts starts = Starts::now);

    /** The life starts at now: the wait for the unit, or the watch for one. With
        toldOfDeviceChanges the runner tells of each device the system reports plugged in or
        out (devicesChanged), and the watch lists the devices when told more than by the clock. */
    void start (TimeMs now, bool toldOfDeviceChanges);

    /** The user asks for the update: while the core watches, the wait for the unit starts
        now. Otherwise nothing changes. */
    void startNow (TimeMs now);

    /** What the requests asked for gave. */
    void unitsListed (const juce::StringArray& paths, TimeMs now);
    void claimAnswered (bool taken, TimeMs now);
    void openAnswered (bool opened, TimeMs now);

    /** The system reports a device plugged in or out (one or more since the last time). */
    void devicesChanged (TimeMs now);

    /** What one read from the open unit returned. */
    void bytesReceived (const juce::uint8* chunk, size_t length, TimeMs now);

    /** The last frame asked for has gone out, or a report of it failed. */
    void frameWritten (TimeMs now);

    /** The unit can no longer be read (unplugged, or its handle has died). */
    void unitGone (const juce::String& readFailure, TimeMs now);

    /** Time has passed: listings, re-sends and time-outs that are due happen now. */
    void advanceTo (TimeMs now);

    /** The update is stopped before it ended (its window closed, or its page left): the
        log's last line says so, in which phase and how far it got (a watch ends without a
        word), and what was taken is given back. Nobody is told: the owner stopped it.
        Counts as an end. */
    void stop (TimeMs now);

    /** Moves the actions asked for since the last call, in order, into taken (cleared first). */
    void takeActions (std::vector<UpdateAction>& taken) { actions.takeAll (taken); }

    /** When the core must next be told the time; noDeadline while it waits for an event
        only (a request being carried out, or the end). */
    TimeMs nextDeadline() const noexcept;

    /** The unit is open: its runner reads it between events. */
    bool readsUnit() const noexcept { return stage == Stage::connected; }

    Phase getPhase() const noexcept;
    bool hasEnded() const noexcept { return stage == Stage::ended; }

private:
    enum class Stage
    {
        notStarted,
        watching,
        searching,
        connected,
        ended
    };

    void moveOn();
    void end (const UpdateProtocol::Ending& ending);
    void logOutcome (const juce::String& ending, bool withProgress);
    juce::String describePhase() const;

    const Starts starts;
    ActionQueue actions;
    UnitWatch watch;
    UnitSearch search;
    UpdateProtocol protocol;

    Stage stage = Stage::notStarted;
    bool succeeded = false;
    TimeMs startedAt = 0;
    TimeMs currentTime = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateCore)
};
