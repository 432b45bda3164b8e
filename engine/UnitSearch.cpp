/*
 * Finds and opens the unit as a state machine that never blocks: each step queues a request, and
 * the answer comes back through unitsListed(), claimAnswered() or openAnswered(). An answer that
 * does not fit the current state is ignored. Between listings the search moves on only when
 * advanceTo() is given a time that has reached nextDeadline(). It ends open or failed, and one
 * object serves for one search.
 */
#include "UnitSearch.h"

UnitSearch::UnitSearch (UnitIds idsToFind, ActionQueue& queue)
    : ids (idsToFind),
      actions (queue)
{
}

void UnitSearch::start (TimeMs now)
{
    jassert (state == State::idle);

    waitEndsAt = now + unitWaitMs;
    state = State::listing;
    actions.add (ListUnits {});
}

void UnitSearch::startWithClaimedUnit (const juce::String& claimedPath, TimeMs now)
{
    jassert (state == State::idle);

    waitEndsAt = now + unitWaitMs;
    path = claimedPath;
    state = State::claiming;
    // Handled as the answer to a claim just asked for, so the state must already be claiming, or
    // it would be ignored. An open that fails from here leads to the usual listings.
    claimAnswered (true, now);
}

void UnitSearch::unitsListed (const juce::StringArray& paths, TimeMs now)
{
    if (state != State::listing)
        return;

    if (paths.size() > 1)
    {
        actions.log (juce::String (paths.size()) + " devices found with " + describeIds()
                     + " (paths " + paths.joinIntoString (", ") + "); none is updated");
        fail (UpdateFailure::Reason::severalUnits);
        return;
    }

    if (paths.size() == 1)
    {
        path = paths[0];
        state = State::claiming;
        actions.add (ClaimUnit { path });
        return;
    }

    // Said once per search: with immediate answers, a wait that starts at 0 lists at 0, 150 and so
    // on to 1950, then at 2000, fifteen times in all.
    if (! absenceLogged)
    {
        actions.log ("No device found with " + describeIds() + "; looking again every "
                     + juce::String (relistIntervalMs) + " ms while waiting for it");
        absenceLogged = true;
    }

    listAgainLater (now);
}

void UnitSearch::claimAnswered (bool taken, TimeMs now)
{
    if (state != State::claiming)
        return;

    if (! taken)
    {
        actions.log (describeFound() + "; another copy of the program is updating it, so nothing is sent to it");
        fail (UpdateFailure::Reason::unitInUse);
        return;
    }

    // A device listed without a path cannot be opened; its claim goes as an open that failed.
    if (path.isEmpty())
    {
        state = State::opening;
        openAnswered (false, now);
        return;
    }

    state = State::opening;
    actions.add (OpenUnit { path });
}

void UnitSearch::openAnswered (bool opened, TimeMs now)
{
    if (state != State::opening)
        return;

    if (opened)
    {
        actions.log (describeFound());
        state = State::open;
        return;
    }

    // Looked for again at the next listing; said once. The claim goes until then.
    if (! openFailureLogged)
        actions.log (describeFound() + "; it could not be opened");

    openFailureLogged = true;
    actions.add (ReleaseUnit {});
    listAgainLater (now);
}

void UnitSearch::advanceTo (TimeMs now)
{
    if (state == State::waitingToList && now >= nextListingAt)
    {
        state = State::listing;
        actions.add (ListUnits {});
    }
}

UnitSearch::TimeMs UnitSearch::nextDeadline() const noexcept
{
    return state == State::waitingToList ? nextListingAt : noDeadline;
}

void UnitSearch::listAgainLater (TimeMs now)
{
    // The last listing is the one at the end of the wait.
    if (now >= waitEndsAt)
    {
        fail (UpdateFailure::Reason::noUnit);
        return;
    }

    // Counted from the answer and cut to the end of the wait: an answer at 1900 in a wait that
    // ends at 2000 gives 2000, not 2050. A unit found by that last listing is still claimed and
    // opened, though the wait is over.
    nextListingAt = juce::jmin (now + relistIntervalMs, waitEndsAt);
    state = State::waitingToList;
}

// Queues nothing, not even a ReleaseUnit: the failures come before a claim is taken, when it is
// refused, or after a failed open has queued the release.
void UnitSearch::fail (UpdateFailure::Reason reason)
{
    state = State::failed;
    failure = UpdateFailure { reason, {} };
}

juce::String UnitSearch::describeIds() const
{
    return "vendor 0x" + juce::String::toHexString (ids.vendorId).paddedLeft ('0', 4)
         + ", product 0x" + juce::String::toHexString (ids.productId).paddedLeft ('0', 4);
}

juce::String UnitSearch::describeFound() const
{
    return "Device found: " + describeIds() + ", path " + (path.isNotEmpty() ? path : juce::String ("(none)"));
}
