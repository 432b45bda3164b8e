/*
 * Drives an UpdateSession through a Port in a fixed order: incoming bytes, then the clock, then
 * the session's actions. Reading first lets an answer that is already there reach the session
 * before advanceTo tells it the time. A failed read ends the reading but not the pass, which still
 * goes on to the clock and the actions.
 */
#include "SessionPass.h"

SessionPass::SessionPass (UpdateSession& sessionToRun, Port& portToUse)
    : session (sessionToRun),
      port (portToUse)
{
}

void SessionPass::run()
{
    read();
    session.advanceTo (port.now());
    carryOutActions();
}

void SessionPass::read()
{
    const auto deadline = session.nextDeadline();
    const auto time = port.now();

    if (deadline > time)
    {
        const auto waitMs = (int) juce::jmin<TimeMs> (deadline - time, std::numeric_limits<int>::max());

        if (readChunk (waitMs) < 0)
            return;
    }

    // Received bytes can move the deadline, so it is asked for again before each read.
    for (int reads = 0; reads < maxReadsPastDeadline && session.nextDeadline() <= port.now(); ++reads)
        if (readChunk (0) <= 0)
            return;
}

int SessionPass::readChunk (int waitMs)
{
    juce::uint8 buffer[readBufferSize];
    const auto result = port.read (buffer, sizeof (buffer), waitMs);
    const auto time = port.now();

    if (result < 0)
    {
        if (failingSince < 0)
            failingSince = time;

        // With a first failure at 1000 ms, one at 1050 gives 50 and reaches the limit. A read that
        // succeeds in between, even with no bytes, starts the count afresh.
        if (time - failingSince >= goneAfterMs)
        {
            session.unitGone (port.describeReadFailure(), time);
            return result;
        }

        // It failed at once: the next read waits a moment.
        port.pause (pauseAfterFailedReadMs);
        return result;
    }

    failingSince = -1;

    if (result > 0)
        session.bytesReceived (buffer, (size_t) juce::jmin (result, (int) sizeof (buffer)), time);

    return result;
}

void SessionPass::carryOutActions()
{
    // Carrying out a batch can give the session more to ask, so batches are taken until one comes
    // back empty.
    for (session.takeActions (actions); ! actions.empty(); session.takeActions (actions))
    {
        for (const auto& action : actions)
        {
            switch (action.type)
            {
                case UpdateSession::Action::Type::send:
                    // A report that fails ends the attempt there; it counts as an attempt all the same.
                    FrameCodec::writeFrameAsReports (action.frame, action.frameLength, [this] (const juce::uint8* report, size_t length)
                                                     {
                                                         return port.write (report, length);
                                                     });
                    session.frameWritten (port.now());
                    break;

                case UpdateSession::Action::Type::log:
                    port.log (action.text);
                    break;

                case UpdateSession::Action::Type::status:
                case UpdateSession::Action::Type::progress:
                case UpdateSession::Action::Type::end:
                    port.report (action);
                    break;
            }
        }
    }
}
