#pragma once

#include <juce_core/juce_core.h>

#include "UpdateSession.h"

#include <vector>

/*  One pass of an update: read what the unit sent, hand it to the session, tell the session
    the time, then carry out what it asks. The real link runs it on its worker thread against
    hidapi; the session's tests and the fuzz target run the same pass against a simulated unit
    on a clock of their own.

    Each pass waits in the read up to the session's next deadline (the port may cut the wait
    short). Once that deadline has passed, what the unit has already sent is taken without
    waiting before the session may send again: the pass may have run late (a busy machine, a
    stalled virtual machine, a laptop that slept), which does not mean the answer is missing.
    Reads that keep failing for goneAfterMs mean the unit is gone.
*/
class SessionPass
{
public:
    using TimeMs = UpdateSession::TimeMs;

    /** What the pass reads, writes and tells, and its clock. */
    class Port
    {
    public:
        virtual ~Port() = default;

        /** A monotonic millisecond clock. */
        virtual TimeMs now() = 0;

        /** As hid_read_timeout: the bytes of one report read within waitMs (0: none came),
            or -1 when the read failed. */
        virtual int read (juce::uint8* buffer, size_t size, int waitMs) = 0;

        /** As hid_write: the bytes written, or -1. */
        virtual int write (const juce::uint8* report, size_t length) = 0;

        /** Waits before the next read, after one that failed at once. */
        virtual void pause (int ms) = 0;

        /** Why the last read failed, for the log. */
        virtual juce::String describeReadFailure() = 0;

        /** A log action of the session. */
        virtual void log (const juce::String& text) = 0;

        /** A status, progress or end action of the session. */
        virtual void report (const UpdateSession::Action& action) = 0;
    };

    SessionPass (UpdateSession& sessionToRun, Port& portToUse);

    /** One pass: read, tell the session what came and the time, carry out its actions. */
    void run();

    /** Carries out the session's actions until it has none left, in order: each frame is
        written as reports and the session hears when; the rest goes to the port. */
    void carryOutActions();

    /** A failed read can be an interrupted wait: only failures over this long mean the unit is gone. */
    static constexpr int goneAfterMs = 50;

    /** The pause after a read that failed, before the next one. */
    static constexpr int pauseAfterFailedReadMs = 5;

    /** With the session's deadline already passed, the most reads that take what the unit has
        sent without waiting, before the session may send again. */
    static constexpr int maxReadsPastDeadline = 64;

    /** Room for the longest report a read can return. */
    static constexpr size_t readBufferSize = 245;

private:
    void read();
    int readChunk (int waitMs);

    UpdateSession& session;
    Port& port;

    std::vector<UpdateSession::Action> actions;
    TimeMs failingSince = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionPass)
};
