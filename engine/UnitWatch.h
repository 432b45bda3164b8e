#pragma once

#include <juce_core/juce_core.h>

#include "ActionQueue.h"
#include "UpdateActions.h"

#include <set>

/*  The watch for a unit plugged in while a page asks the user to do so: the devices with
    the unit's IDs are listed every listingIntervalMs, for as long as it takes, and the
    update may start by itself once exactly one is listed and this copy of the program could
    claim it. Two or more listed start nothing: which one is meant is the user's to say.

    Watching for arrivals only, a unit already listed at the watch's first listing never
    starts anything, however long it stays: one that failed stays listed after its failure,
    and must not start a loop of updates. It becomes an arrival once a listing has missed
    it (taken out and put back).
*/
class UnitWatch
{
public:
    using TimeMs = UpdateTimeMs;

    /** How often the devices are listed while the watch runs: a unit plugged in starts the
        update within about half a second, and a listing costs the program a few milliseconds
        of CPU under Windows, where it walks the system's device list. */
    static constexpr int listingIntervalMs = 500;

    UnitWatch (bool arrivalsOnly, ActionQueue& queue);

    /** The first listing goes out at now. */
    void start (TimeMs now);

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
    TimeMs nextListingAt = 0;
    juce::String path;
    bool firstListingDone = false;
    bool claimedElsewhereLogged = false;
    std::set<juce::String> listedFromTheStart;   // with onlyArrivals: listed at every listing so far

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitWatch)
};
