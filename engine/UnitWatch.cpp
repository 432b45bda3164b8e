/*
 * Moves between states without touching the system itself: each step queues a request, and
 * unitsListed or claimAnswered takes the answer that moves it on. Between listings it rests in
 * waitingToList until advanceTo finds the deadline reached or devicesChanged cuts the rest short.
 * An answer that comes in any other state than the one awaiting it is dropped.
 */
#include "UnitWatch.h"

UnitWatch::UnitWatch (bool arrivalsOnly, ActionQueue& queue)
    : onlyArrivals (arrivalsOnly),
      actions (queue)
{
}

void UnitWatch::start (TimeMs now, bool toldOfDeviceChanges)
{
    jassert (state == State::idle);
    juce::ignoreUnused (now);

    noticesComing = toldOfDeviceChanges;
    state = State::listing;
    actions.log (onlyArrivals ? "Watching for a unit plugged in anew: the update starts by itself with it"
                              : "Watching for the unit: the update starts by itself once it is plugged in");
    actions.add (ListUnits {});
}

void UnitWatch::unitsListed (const juce::StringArray& paths, TimeMs now)
{
    if (state != State::listing)
        return;

    // A unit listed from the first listing on, without a gap, has not arrived.
    if (onlyArrivals)
    {
        if (! firstListingDone)
        {
            listedFromTheStart.insert (paths.begin(), paths.end());
        }
        else
        {
            // Later listings only erase from the set: a unit present at the first listing, missing
            // at the second and back at the third counts as an arrival.
            for (auto it = listedFromTheStart.begin(); it != listedFromTheStart.end();)
                it = paths.contains (*it) ? std::next (it) : listedFromTheStart.erase (it);
        }
    }

    firstListingDone = true;

    // The size is tested first, so paths[0] is read only when it exists. Without onlyArrivals the
    // set stays empty, and a lone unit is claimed even at the first listing.
    if (paths.size() != 1 || listedFromTheStart.count (paths[0]) != 0)
    {
        listAgainLater (now);
        return;
    }

    path = paths[0];
    state = State::claiming;
    actions.add (ClaimUnit { path });
}

void UnitWatch::claimAnswered (bool taken, TimeMs now)
{
    if (state != State::claiming)
        return;

    if (taken)
    {
        state = State::claimed;
        actions.log ("Unit plugged in: the update starts by itself");
        return;
    }

    // Another copy is updating it: watched on, in case that copy leaves it alone.
    if (! claimedElsewhereLogged)
        actions.log ("A unit is plugged in, but another copy of the program is updating it; watching on");

    claimedElsewhereLogged = true;
    listAgainLater (now);
}

void UnitWatch::devicesChanged (TimeMs now)
{
    if (state == State::idle || state == State::claimed)
        return;

    quickListingUntil = now + quickListingAfterNoticeMs;

    // A listing or claim under way is followed by quick listings all the same.
    if (state == State::waitingToList)
    {
        state = State::listing;
        actions.add (ListUnits {});
    }
}

void UnitWatch::advanceTo (TimeMs now)
{
    if (state == State::waitingToList && now >= nextListingAt)
    {
        state = State::listing;
        actions.add (ListUnits {});
    }
}

UnitWatch::TimeMs UnitWatch::nextDeadline() const noexcept
{
    return state == State::waitingToList ? nextListingAt : noDeadline;
}

void UnitWatch::listAgainLater (TimeMs now)
{
    // A notice at 10000 makes listings quick until 12000: an answer at 11900 sets the next listing
    // for 12400, and an answer at 12400 sets it for 17400.
    const auto quickly = ! noticesComing || now < quickListingUntil;
    nextListingAt = now + (quickly ? listingIntervalMs : listingIntervalWithNoticesMs);
    state = State::waitingToList;
}
