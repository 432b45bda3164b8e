#pragma once

#include <juce_core/juce_core.h>

#include "ActionQueue.h"
#include "UpdateActions.h"

#include <optional>

/*  The wait for the unit, up to the moment it is open: the devices with its IDs are listed
    again and again until exactly one is, that one is claimed for this copy of the program
    (so that a second copy leaves it alone) and opened. A unit that the system sets up late
    is still found within the wait; one that cannot be opened yet is looked for again.

    Which one the system lists first is chance, so with more than one listed none is
    updated; the user must leave only one attached. A unit that another copy has claimed is
    not waited for: that copy holds it for its whole update.
*/
class UnitSearch
{
public:
    using TimeMs = UpdateTimeMs;

    /** The USB IDs of the unit, for the log. */
    struct UnitIds
    {
        int vendorId = 0;
        int productId = 0;
    };

    /** How long the unit may take to be opened before the update fails. */
    static constexpr int unitWaitMs = 2000;

    /** How often the devices are listed while the unit is waited for. */
    static constexpr int relistIntervalMs = 150;

    UnitSearch (UnitIds idsToFind, ActionQueue& queue);

    /** The wait runs for unitWaitMs from now; the first listing goes out. */
    void start (TimeMs now);

    /** The same, for a unit already listed alone and claimed (by the watch for it): it is
        opened at once, and looked for again as usual if it cannot be. */
    void startWithClaimedUnit (const juce::String& claimedPath, TimeMs now);

    void unitsListed (const juce::StringArray& paths, TimeMs now);
    void claimAnswered (bool taken, TimeMs now);
    void openAnswered (bool opened, TimeMs now);

    /** The next listing goes out once it is due. */
    void advanceTo (TimeMs now);

    /** The next listing, or noDeadline while an answer to a request is awaited. */
    TimeMs nextDeadline() const noexcept;

    bool isOpen() const noexcept { return state == State::open; }

    /** Why the search failed, once it has. */
    const std::optional<UpdateFailure>& getFailure() const noexcept { return failure; }

private:
    enum class State
    {
        idle,
        listing,
        claiming,
        opening,
        waitingToList,
        open,
        failed
    };

    void listAgainLater (TimeMs now);
    void fail (UpdateFailure::Reason reason);
    juce::String describeIds() const;
    juce::String describeFound() const;

    const UnitIds ids;
    ActionQueue& actions;

    State state = State::idle;
    TimeMs waitEndsAt = 0;
    TimeMs nextListingAt = 0;
    juce::String path;
    bool absenceLogged = false;
    bool openFailureLogged = false;
    std::optional<UpdateFailure> failure;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UnitSearch)
};
