#pragma once

#include <juce_core/juce_core.h>

#include "DeviceNotices.h"
#include "SleepInhibitor.h"
#include "SleepRequests.h"
#include "UnitClaim.h"
#include "UnitSearch.h"
#include "UpdateActions.h"
#include "UpdateCore.h"
#include "UpdateDriver.h"
#include "UpdateLog.h"

#include <atomic>
#include <memory>

struct hid_device_;

/*  Runs one update's core on a worker thread, against the unit through hidapi: the driver's
    port lists, claims (keyed by the device's path, so that a second copy of the program
    leaves the unit alone: see UnitClaim), opens, reads and writes the device, keeps the computer awake
    while the update runs, and gives all of it back when the core says so. Log lines go to
    the log, reports to the listener. Where the system tells of devices plugged in or out
    (DeviceNotices), the core hears of each on the worker. It decides nothing of the update
    itself.

    A read waits never longer than a stop takes to be seen, and every other wait is on the
    thread's event. Once the update has ended the worker only waits for its stop, without
    touching the device again.
*/
class DeviceLink : private juce::Thread,
                   private UpdateDriver::Port
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** A report for the update's owner, on the worker thread. */
        virtual void updateReported (const UpdateReport& report) = 0;
    };

    /** Starts the worker at once; made on the message thread, which hears the system's
        notices. listener, logToWriteTo and sleepRequestsToUse must outlive the link. */
    DeviceLink (std::unique_ptr<UpdateCore> coreToRun,
                Listener& listenerToTell,
                UpdateLog* logToWriteTo,
                SleepRequests& sleepRequestsToUse,
                UnitSearch::UnitIds unitToFind);

    /** Stops the worker, which leaves within stopSeenWithinMs (or a write's own bound). */
    ~DeviceLink() override;

    /** Tells the core, on the worker, that the user asks for the update now. Any thread. */
    void startNow();

    /** The longest a read waits, so that a stop is seen within it. */
    static constexpr int stopSeenWithinMs = 20;

    /** The longest the worker waits for the system to keep the computer awake before it lets
        the first command go. */
    static constexpr int sleepRequestWaitMs = 200;

    /** The link's monotonic millisecond clock. */
    static UpdateTimeMs clockMs() noexcept;

private:
    void run() override;

    // The driver's port: hidapi, the claim, the sleep inhibitor, the thread's clock and waits.
    UpdateTimeMs now() override;
    bool reportsDeviceChanges() override;
    juce::StringArray listUnits() override;
    bool claim (const juce::String& path) override;
    bool open (const juce::String& path) override;
    void keepAwake() override;
    int read (juce::uint8* buffer, size_t size, int waitMs) override;
    int write (const juce::uint8* report, size_t length) override;
    void pause (int ms) override;
    juce::String describeReadFailure() override;
    void release() override;
    void log (const juce::String& text) override;
    void report (const UpdateReport& report) override;

    struct DeviceCloser
    {
        void operator() (hid_device_* d) const noexcept;
    };

    const std::unique_ptr<UpdateCore> core;
    UpdateDriver driver;
    Listener& listener;
    UpdateLog* const updateLog;
    SleepRequests& sleepRequests;
    const UnitSearch::UnitIds unit;

    // The worker's alone.
    std::unique_ptr<UnitClaim> unitClaim;
    std::unique_ptr<hid_device_, DeviceCloser> device;
    std::unique_ptr<SleepInhibitor> sleepInhibitor;

    std::atomic<bool> startAsked { false };
    std::atomic<bool> devicesChanged { false };

    // The message thread's: made before the worker starts, and gone before it stops. The
    // worker reads only its copy of whether notices come, never the object.
    std::unique_ptr<DeviceNotices> deviceNotices;
    bool noticesComing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceLink)
};
