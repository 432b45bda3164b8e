#pragma once

#include <juce_core/juce_core.h>

#include "UpdateActions.h"
#include "UpdateCore.h"

#include <vector>

/*  Runs an update's core through one port: carries out what the core asks for (list, claim,
    open, write, release, keep the computer awake, log, report) and tells it what came of it,
    what the unit sent and the time. The real link's port is hidapi on a worker thread; the
    core's tests and the fuzz target give ports of their own, on clocks of their own.

    A pass waits up to the core's next deadline: in a read while the unit is open (the port
    may cut the wait short), in a pause while it is waited for. Once that deadline has passed,
    what the unit has already sent is taken without waiting before the core may send again:
    the pass may have run late (a busy machine, a stalled virtual machine, a laptop that
    slept), which does not mean the answer is missing. Reads that keep failing for
    goneAfterMs mean the unit is gone.
*/
class UpdateDriver
{
public:
    using TimeMs = UpdateTimeMs;

    /** What the driver does to the world, and its clock. */
    class Port
    {
    public:
        virtual ~Port() = default;

        /** A monotonic millisecond clock. */
        virtual TimeMs now() = 0;

        /** Whether the system tells of each device plugged in or out: the runner then calls
            devicesChanged for every notice, or for several at once. */
        virtual bool reportsDeviceChanges() = 0;

        /** The paths of the devices with the unit's IDs. */
        virtual juce::StringArray listUnits() = 0;

        /** Takes this program's claim on the unit at path: false when another copy holds it. */
        virtual bool claim (const juce::String& path) = 0;

        /** Opens the claimed unit at path: false when it cannot be opened. */
        virtual bool open (const juce::String& path) = 0;

        /** Asks the system to keep the computer awake, waiting briefly for its answer at most. */
        virtual void keepAwake() = 0;

        /** As hid_read_timeout: the bytes of one report read within waitMs (0: none came),
            or -1 when the read failed. */
        virtual int read (juce::uint8* buffer, size_t size, int waitMs) = 0;

        /** As hid_write: the bytes written, or -1. */
        virtual int write (const juce::uint8* report, size_t length) = 0;

        /** Waits this long, or less when the runner is stopped. */
        virtual void pause (int ms) = 0;

        /** Why the last read failed, for the log. */
        virtual juce::String describeReadFailure() = 0;

        /** Gives back whatever is held: the computer's wakefulness, the device, the claim. */
        virtual void release() = 0;

        virtual void log (const juce::String& text) = 0;

        /** A report for the update's owner. */
        virtual void report (const UpdateReport& report) = 0;
    };

    UpdateDriver (UpdateCore& coreToRun, Port& portToUse);

    /** Starts the core's life at the port's now. */
    void start();

    /** The user asks for the update now, without waiting for a unit to be plugged in. */
    void startNow();

    /** The system reported a device plugged in or out: the core is told at once. */
    void devicesChanged();

    /** One pass: wait up to the next deadline (reading the unit once it is open), tell the
        core what came and the time, carry out what it asks for. Nothing once it has ended. */
    void runPass();

    /** Stops the core if it has not ended, and carries out what that asks for. */
    void stop();

    /** Carries out what the core has asked for, until it asks for nothing more. */
    void carryOutActions();

    /** A failed read can be an interrupted wait: only failures over this long mean the unit is gone. */
    static constexpr int goneAfterMs = 50;

    /** The pause after a read that failed, before the next one. */
    static constexpr int pauseAfterFailedReadMs = 5;

    /** With the core's deadline already passed, the most reads that take what the unit has
        sent without waiting, before the core may send again. */
    static constexpr int maxReadsPastDeadline = 64;

    /** Room for the longest report a read can return. */
    static constexpr size_t readBufferSize = 245;

private:
    void read();
    int readChunk (int waitMs);
    void carryOut (UpdateAction& action);

    UpdateCore& core;
    Port& port;

    std::vector<UpdateAction> actions;
    TimeMs failingSince = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateDriver)
};
