#pragma once

#include <juce_core/juce_core.h>

#include "FrameCodec.h"
#include "SleepInhibitor.h"
#include "UpdateLog.h"
#include "UpdateSession.h"

#include <memory>
#include <vector>

struct hid_device_;

/*  Runs one update session against the unit: its worker thread finds and opens the unit
    through hidapi (listing the devices again and again while the session waits for it, and
    only when exactly one is listed), claims it for this process (keyed by its path, so that
    a second copy of the program leaves it alone), keeps the computer awake while the update runs, reads and assembles the
    unit's answers, tells the session what happened and when, and carries out what the
    session asks: frames are written here, log lines go to the log, and status, progress and
    the end go to the listener.

    Each pass waits in the read, up to the session's next deadline and never longer than a
    stop takes to be seen; a read that fails at once (a unit that is gone) waits on the
    thread's event before the next one. Reads that keep failing for goneAfterMs mean the unit
    is gone: the session ends the update, and the worker then waits for its stop without
    touching the device again.
*/
class DeviceLink : private juce::Thread
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** A status, progress or end action of the session, on the worker thread. */
        virtual void sessionActed (const UpdateSession::Action& action) = 0;
    };

    /** The USB IDs of the unit to find. */
    struct Unit
    {
        int vendorId;
        int productId;
    };

    /** Starts the worker at once. listener and logToWriteTo must outlive the link. */
    DeviceLink (std::unique_ptr<UpdateSession> sessionToRun,
                Listener& listenerToTell,
                UpdateLog* logToWriteTo,
                SleepInhibitor::SystemCalls sleepCalls,
                Unit unitToFind);

    /** Stops the worker, which leaves within stopSeenWithinMs (or a write's own bound). */
    ~DeviceLink() override;

    /** The longest a pass waits in the read, so that a stop is seen within it. */
    static constexpr int stopSeenWithinMs = 20;

    /** A failed read can be an interrupted wait: only failures over this long mean the unit is gone. */
    static constexpr int goneAfterMs = 50;

    /** With the session's deadline already passed, the most reads that take what the unit has
        sent without waiting, before the session may send again. */
    static constexpr int maxReadsPastDeadline = 64;

    /** The pause after a read that failed, before the next one. */
    static constexpr int pauseAfterFailedReadMs = 5;

    /** The longest the worker waits for the system to keep the computer awake before it lets
        the first command go. */
    static constexpr int sleepRequestWaitMs = 200;

    /** How often the devices are listed while the unit is waited for: a unit that the system
        sets up late is still found within the wait. */
    static constexpr int relistIntervalMs = 150;

    /** The name of the system-wide claim on the unit at that path, which a copy of the
        program holds for as long as it updates the unit. The system drops it with the
        process that holds it, however that ends. */
    static juce::String claimNameFor (const juce::String& devicePath);

    /** The link's monotonic millisecond clock. */
    static UpdateSession::TimeMs now() noexcept;

private:
    void run() override;
    bool findAndOpenUnit();
    juce::StringArray listUnits();
    bool claimAndOpen (const juce::String& path);
    void readOnce();
    int readChunk (int waitMs);
    void carryOutActions();
    void logEvent (const juce::String& text) const;

    struct DeviceCloser
    {
        void operator() (hid_device_* d) const noexcept;
    };

    const std::unique_ptr<UpdateSession> session;
    Listener& listener;
    UpdateLog* const updateLog;
    const SleepInhibitor::SystemCalls sleepSystemCalls;
    const Unit unit;

    // The worker's alone.
    std::unique_ptr<juce::InterProcessLock> claim;
    std::unique_ptr<hid_device_, DeviceCloser> device;
    bool openFailureLogged = false;
    std::unique_ptr<SleepInhibitor> sleepInhibitor;
    FrameCodec::ReceiveState receive;
    std::vector<UpdateSession::Action> actions;
    UpdateSession::TimeMs failingSince = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceLink)
};
