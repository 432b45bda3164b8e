#pragma once

#include <juce_core/juce_core.h>

#include "SessionPass.h"
#include "SleepInhibitor.h"
#include "SleepRequests.h"
#include "UpdateLog.h"
#include "UpdateSession.h"

#include <memory>

struct hid_device_;

/*  Runs one update session against the unit on a worker thread: it finds and opens the unit
    through hidapi (listing the devices again and again while the session waits for it, and
    only when exactly one is listed), claims it for this process (keyed by its path, so that
    a second copy of the program leaves it alone), keeps the computer awake while the update
    runs, and then runs the session's passes against the device until the update ends: log
    lines go to the log, and status, progress and the end to the listener.

    A pass waits in the read never longer than a stop takes to be seen, and the pause after
    a failed read waits on the thread's event. Once the update has ended the worker only
    waits for its stop, without touching the device again.
*/
class DeviceLink : private juce::Thread,
                   private SessionPass::Port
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

    /** Starts the worker at once. listener, logToWriteTo and sleepRequestsToUse must outlive the link. */
    DeviceLink (std::unique_ptr<UpdateSession> sessionToRun,
                Listener& listenerToTell,
                UpdateLog* logToWriteTo,
                SleepRequests& sleepRequestsToUse,
                Unit unitToFind);

    /** Stops the worker, which leaves within stopSeenWithinMs (or a write's own bound). */
    ~DeviceLink() override;

    /** The longest a pass waits in the read, so that a stop is seen within it. */
    static constexpr int stopSeenWithinMs = 20;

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
    static UpdateSession::TimeMs clockMs() noexcept;

private:
    void run() override;
    bool findAndOpenUnit();
    juce::StringArray listUnits();
    bool claimAndOpen (const juce::String& path);

    // The pass's port: the device, the thread's clock and waits, the log and the listener.
    UpdateSession::TimeMs now() override;
    int read (juce::uint8* buffer, size_t size, int waitMs) override;
    int write (const juce::uint8* report, size_t length) override;
    void pause (int ms) override;
    juce::String describeReadFailure() override;
    void log (const juce::String& text) override;
    void report (const UpdateSession::Action& action) override;

    struct DeviceCloser
    {
        void operator() (hid_device_* d) const noexcept;
    };

    const std::unique_ptr<UpdateSession> session;
    SessionPass pass;
    Listener& listener;
    UpdateLog* const updateLog;
    SleepRequests& sleepRequests;
    const Unit unit;

    // The worker's alone.
    std::unique_ptr<juce::InterProcessLock> claim;
    std::unique_ptr<hid_device_, DeviceCloser> device;
    bool openFailureLogged = false;
    std::unique_ptr<SleepInhibitor> sleepInhibitor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceLink)
};
