#include "UpdateCore.h"

#include <utility>

UpdateCore::UpdateCore (FirmwareCatalogue catalogue, UnitSearch::UnitIds unitIds, bool keepsLog, Starts startsWhen)
    : starts (startsWhen),
      actions (keepsLog),
      watch (startsWhen == Starts::whenPluggedInAnew, actions),
      search (unitIds, actions),
      protocol (std::move (catalogue), actions)
{
}

void UpdateCore::start (TimeMs now, bool toldOfDeviceChanges)
{
    jassert (stage == Stage::notStarted);

    startedAt = currentTime = now;

    if (starts == Starts::now)
    {
        stage = Stage::searching;
        search.start (now);
        return;
    }

    stage = Stage::watching;
    watch.start (now, toldOfDeviceChanges);
}

void UpdateCore::startNow (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage != Stage::watching)
        return;

    // The update's own time runs from here.
    startedAt = currentTime;
    stage = Stage::searching;
    search.start (currentTime);
}

void UpdateCore::unitsListed (const juce::StringArray& paths, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::watching)
        watch.unitsListed (paths, currentTime);
    else if (stage == Stage::searching)
        search.unitsListed (paths, currentTime);

    moveOn();
}

void UpdateCore::claimAnswered (bool taken, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::watching)
        watch.claimAnswered (taken, currentTime);
    else if (stage == Stage::searching)
        search.claimAnswered (taken, currentTime);

    moveOn();
}

void UpdateCore::openAnswered (bool opened, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::searching)
        search.openAnswered (opened, currentTime);

    moveOn();
}

void UpdateCore::devicesChanged (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::notStarted || stage == Stage::ended)
        return;

    // Support can tell a unit the system saw leave from one that went quiet.
    actions.log ("The system reports a device plugged in or out");

    if (stage == Stage::watching)
        watch.devicesChanged (currentTime);

    moveOn();
}

void UpdateCore::bytesReceived (const juce::uint8* chunk, size_t length, TimeMs now)
{
    // An answer read in the same pass as its deadline still counts: the time is looked at after it.
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::connected)
        protocol.bytesReceived (chunk, length);

    moveOn();
}

void UpdateCore::frameWritten (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::connected)
        protocol.frameWritten (currentTime);

    moveOn();
}

void UpdateCore::unitGone (const juce::String& readFailure, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::connected)
        protocol.unitGone (readFailure);

    moveOn();
}

void UpdateCore::advanceTo (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::watching)
        watch.advanceTo (currentTime);
    else if (stage == Stage::searching)
        search.advanceTo (currentTime);
    else if (stage == Stage::connected)
        protocol.advanceTo (currentTime);

    moveOn();
}

void UpdateCore::stop (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (stage == Stage::ended || stage == Stage::notStarted)
        return;

    // Nothing was updated, nor asked for: the page that watched is simply left.
    if (stage != Stage::watching)
        logOutcome ("Update stopped by the user " + describePhase(), true);

    stage = Stage::ended;
    actions.add (ReleaseUnit {});
}

UpdateCore::TimeMs UpdateCore::nextDeadline() const noexcept
{
    switch (stage)
    {
        case Stage::watching:  return watch.nextDeadline();
        case Stage::searching: return search.nextDeadline();
        case Stage::connected: return protocol.nextDeadline();
        case Stage::notStarted:
        case Stage::ended:     break;
    }

    return noDeadline;
}

UpdateCore::Phase UpdateCore::getPhase() const noexcept
{
    switch (stage)
    {
        case Stage::notStarted:
        case Stage::watching:   return Phase::watchingForUnit;
        case Stage::searching:  return Phase::waitingForUnit;
        case Stage::ended:      return succeeded ? Phase::succeeded : Phase::failed;
        case Stage::connected:  break;
    }

    switch (protocol.getStage())
    {
        case UpdateProtocol::Stage::identifying: return Phase::identifying;
        case UpdateProtocol::Stage::erasing:     return Phase::erasing;
        case UpdateProtocol::Stage::programming: return Phase::programming;
        case UpdateProtocol::Stage::starting:    return Phase::starting;
    }

    return Phase::identifying;
}

//==============================================================================
/*  Where the life goes next after any event: from the watch to the search once a unit was
    plugged in and claimed, from the search to the protocol once the unit is open, and to
    the end once either has ended. */
void UpdateCore::moveOn()
{
    if (stage == Stage::watching && watch.hasClaimedUnit())
    {
        // As if the user had asked: the owner shows it, and the update's time runs from here.
        actions.add (UnitPluggedIn {});
        startedAt = currentTime;
        stage = Stage::searching;
        search.startWithClaimedUnit (watch.getClaimedPath(), currentTime);
    }

    if (stage == Stage::searching)
    {
        if (const auto& failure = search.getFailure())
        {
            end (UpdateFailed { *failure });
            return;
        }

        if (search.isOpen())
        {
            stage = Stage::connected;

            // Asked for before the first command, so that the computer stays awake from it on.
            actions.add (KeepAwake {});
            protocol.begin();
        }
    }

    if (stage == Stage::connected)
        if (const auto& ending = protocol.getEnding())
            end (*ending);
}

void UpdateCore::end (const UpdateProtocol::Ending& ending)
{
    jassert (stage != Stage::ended);

    const auto* failed = std::get_if<UpdateFailed> (&ending);

    // The unit has gone quiet, or is gone, or answers what it was never asked: the user is
    // shown the status, then the page that offers a retry.
    if (failed != nullptr && (failed->failure.reason == UpdateFailure::Reason::noResponse
                              || failed->failure.reason == UpdateFailure::Reason::unitGone))
        actions.status ("There was no response from device");

    logOutcome (failed == nullptr ? "Update succeeded" : "Update failed", failed != nullptr);
    stage = Stage::ended;
    succeeded = failed == nullptr;

    std::visit ([this] (const auto& report) { actions.add (report); }, ending);

    // The computer may sleep again, the unit's path is not polled any more and another copy may claim it.
    actions.add (ReleaseUnit {});
}

void UpdateCore::logOutcome (const juce::String& ending, bool withProgress)
{
    if (! actions.isKeepingLog())
        return;

    const auto seconds = (double) (currentTime - startedAt) / 1000.0;
    auto text = ending + " after " + juce::String (seconds, 1) + " s: " + juce::String (protocol.getCommandsSent())
              + " commands sent, " + juce::String (protocol.getCommandsResent()) + " re-sent";

    // How far an unfinished update got: support can tell a unit that never started from one that stopped.
    if (withProgress)
        if (const auto progress = protocol.getProgressReported())
            text << "; " << juce::String (*progress * 100.0, 1) << " % of the image programmed";

    actions.log (text);
}

juce::String UpdateCore::describePhase() const
{
    switch (getPhase())
    {
        case Phase::watchingForUnit:
        case Phase::waitingForUnit: return "while waiting for the unit";
        case Phase::identifying:    return "while identifying the unit";
        case Phase::erasing:        return "while erasing";
        case Phase::programming:    return "while programming";
        case Phase::starting:       return "while starting the new firmware";
        case Phase::succeeded:
        case Phase::failed:         break;
    }

    return "after the end";
}
