#pragma once

#include <juce_core/juce_core.h>

#include "ActionQueue.h"
#include "UpdateActions.h"

#include <set>

/*  The watch for a unit plugged in while a page asks the user to do so: the devices with
    the unit's IDs are listed again and again, for as long as it takes, and the update may
    start by itself once exactly one is listed and this copy of the program could claim it.
    Two or more listed start nothing: which one is meant is the user's to say.

    Where the system tells of each device plugged in or out, a notice is what makes the
    watch list again, at once and then quickly for a moment; a slow listing behind the
    notices finds what no notice tells of. Elsewhere the devices are listed quickly all along.

    Watching for arrivals only, a unit already listed at the watch's first listing never
    starts anything, however long it stays: one that failed stays listed after its failure,
    and must not start a loop of updates. It becomes an arrival once a listing has missed
    it (taken out and put back).
*/
class UnitWatch
{
public:
    using TimeMs = UpdateTimeMs;

    /** How often the devices are listed without the system's notices: a unit plugged in
        starts the update within about half a second. */
    static constexpr int listingIntervalMs = 500;

    /** How often they are listed behind the notices, for a claim that another copy let go or
        a notice that never came. A listing walks the system's device list: under wine it
        costs the program and wine's server about 8 ms of CPU together. */
    static constexpr int listingIntervalWithNoticesMs = 5000;

    /** After a notice the devices are listed every listingIntervalMs for this long: the
        system may tell of a device a moment before it can be listed or opened. */
    static constexpr int quickListingAfterNoticeMs = 2000;

    UnitWatch (bool arrivalsOnly, ActionQueue& queue);

    /** The first listing goes out at now. With toldOfDeviceChanges, the system's notices
        (devicesChanged) set the pace. */
    void start (TimeMs now, bool toldOfDeviceChanges);

    /** The system tells of a device plugged in or out: unless a listing is under way, one
        goes out at once. */
    void devicesChanged (TimeMs now);

    void unitsListed (const juce::StringArray& paths, TimeMs now);
    void claimAnswered (bool taken, TimeMs now);

    /** The next listing goes out once it is due. */
    void advanceTo (TimeMs now);

    /** The next listing, or noDeadline while an answer to a request is awaited. */
    TimeMs nextDeadline() const noexcept;

    /** A unit was plugged in and this copy holds its claim: the update may start with it. */
    bool hasClaimedUnit() const noexcept { return state == State::claimed; }
    const juce::String& getClaimedPath() const noexcept { return path; }

private:
    enum class State
    {
        idle,
        listing,
        claiming,
        waitingToList,
        claimed
    };

    void listAgainLater (TimeMs now);

    const bool onlyArrivals;
    ActionQueue& actions;

    State state = State::idle;
    bool noticesComing = false;
    TimeMs quickListingUntil = 0;
    TimeMs nextListingAt = 0;
    juce::String path;
    bool firstListingDone = false;
    bool claimedElsewhereLogged = false;
    std::set<juce::String> listedFromTheStart;   // with onlyArrivals: listed at every listing so far

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitWatch)
};
