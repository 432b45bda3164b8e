/*
 * Turns each action the core queues into a port call and feeds the result back as the core's next
 * event. Every entry point has the same shape: hand the core an event stamped with the port's
 * clock, then drain the queue through carryOutActions. runPass adds the waiting, and its order
 * matters: input first, then the time, then the actions both gave rise to. The run of failed reads
 * is the one piece of update state kept here rather than in the core.
 */
#include "UpdateDriver.h"

#include "FrameCodec.h"

#include <type_traits>

namespace
{
    // Clamped because noDeadline minus now is far beyond an int: the wait is then the largest int,
    // and a deadline already passed gives 0.
    int waitUpTo (UpdateTimeMs deadline, UpdateTimeMs now)
    {
        return (int) juce::jlimit<UpdateTimeMs> (0, std::numeric_limits<int>::max(), deadline - now);
    }

    template <typename T>
    constexpr bool isReport = std::is_same_v<T, UnitPluggedIn> || std::is_same_v<T, StatusText> || std::is_same_v<T, ProgressMade> || std::is_same_v<T, UnitIdentified>
                           || std::is_same_v<T, UpdateSucceeded> || std::is_same_v<T, UpdateFailed>;
}

UpdateDriver::UpdateDriver (UpdateCore& coreToRun, Port& portToUse)
    : core (coreToRun),
      port (portToUse)
{
}

void UpdateDriver::start()
{
    core.start (port.now(), port.reportsDeviceChanges());
    carryOutActions();
}

void UpdateDriver::devicesChanged()
{
    core.devicesChanged (port.now());
    carryOutActions();
}

void UpdateDriver::startNow()
{
    core.startNow (port.now());
    carryOutActions();
}

void UpdateDriver::runPass()
{
    if (core.hasEnded())
        return;

    if (core.readsUnit())
    {
        read();
    }
    else
    {
        const auto deadline = core.nextDeadline();
        const auto time = port.now();

        if (deadline > time)
            port.pause (waitUpTo (deadline, time));
    }

    core.advanceTo (port.now());
    carryOutActions();
}

void UpdateDriver::stop()
{
    core.stop (port.now());
    carryOutActions();
}

//==============================================================================
void UpdateDriver::read()
{
    const auto deadline = core.nextDeadline();
    const auto time = port.now();

    if (deadline > time && readChunk (waitUpTo (deadline, time)) < 0)
        return;

    // An answer that makes the core issue its next command leaves that frame unwritten, so
    // nextDeadline() becomes noDeadline and the loop stops. An ignored answer leaves the deadline
    // passed, so another read follows; the cap keeps a unit that sends without pause from holding
    // off advanceTo.
    for (int reads = 0; reads < maxReadsPastDeadline && core.readsUnit() && core.nextDeadline() <= port.now(); ++reads)
        if (readChunk (0) <= 0)
            return;
}

int UpdateDriver::readChunk (int waitMs)
{
    juce::uint8 buffer[readBufferSize];
    const auto result = port.read (buffer, sizeof (buffer), waitMs);
    const auto time = port.now();

    if (result < 0)
    {
        if (failingSince < 0)
            failingSince = time;

        // With a first failure at 1000 ms, one at 1049 only pauses, and one at 1050 ends the
        // update.
        if (time - failingSince >= goneAfterMs)
        {
            core.unitGone (port.describeReadFailure(), time);
            return result;
        }

        // It failed at once: the next read waits a moment.
        port.pause (pauseAfterFailedReadMs);
        return result;
    }

    // A read that brought no bytes still worked, so it too ends the run of failures.
    failingSince = -1;

    if (result > 0)
        core.bytesReceived (buffer, (size_t) juce::jmin (result, (int) sizeof (buffer)), time);

    return result;
}

void UpdateDriver::carryOutActions()
{
    // Carrying out an action can queue more, but in the core's queue, not in the vector being
    // walked. Writing the startApplication frame, for one, queues the success report and
    // ReleaseUnit, which the next round takes.
    for (core.takeActions (actions); ! actions.empty(); core.takeActions (actions))
        for (auto& action : actions)
            carryOut (action);
}

void UpdateDriver::carryOut (UpdateAction& action)
{
    std::visit ([this] (auto& request)
    {
        using Request = std::decay_t<decltype (request)>;

        if constexpr (std::is_same_v<Request, ListUnits>)
        {
            const auto paths = port.listUnits();
            core.unitsListed (paths, port.now());
        }
        else if constexpr (std::is_same_v<Request, ClaimUnit>)
        {
            const auto taken = port.claim (request.path);
            core.claimAnswered (taken, port.now());
        }
        else if constexpr (std::is_same_v<Request, OpenUnit>)
        {
            const auto opened = port.open (request.path);
            core.openAnswered (opened, port.now());
        }
        else if constexpr (std::is_same_v<Request, KeepAwake>)
        {
            port.keepAwake();
        }
        else if constexpr (std::is_same_v<Request, SendFrame>)
        {
            // A report that fails ends the attempt there; it counts as an attempt all the same.
            FrameCodec::writeFrameAsReports (request.frame.data(), request.frame.size(), [this] (const juce::uint8* report, size_t length)
                                             {
                                                 return port.write (report, length);
                                             });
            // The clock is read after the writes, so a slow write does not eat into the time the
            // unit has to answer.
            core.frameWritten (port.now());
        }
        else if constexpr (std::is_same_v<Request, ReleaseUnit>)
        {
            failingSince = -1;
            port.release();
        }
        else if constexpr (std::is_same_v<Request, LogLine>)
        {
            port.log (request.text);
        }
        else
        {
            static_assert (isReport<Request>);
            port.report (UpdateReport { std::move (request) });
        }
    }, action);
}
