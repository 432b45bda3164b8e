#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "BootLoaderOwner.h"
#include "DeviceLink.h"
#include "FirmwareImages.h"
#include "SleepRequests.h"
#include "UpdateActions.h"
#include "UpdateLog.h"

#include <vector>

/*  Carries out one firmware update of the unit through its USB HID bootloader, for an owner
    on the message thread: identify, erase, program the image two records per command,
    start the application.

    The update's decisions are an UpdateCore's, the device and the worker thread a
    DeviceLink's. This class hands what the update reports to the owner, on the message
    thread, in the order it was reported, at the timer's pace: status texts, progress, the
    model identified, and last the page (see BootLoaderOwner for what the owner may do then).
    The timer runs only while there is something to tell: a controller that only watches
    for the unit costs the message thread nothing.
*/
class BootLoader : private juce::Timer,
                   private juce::AsyncUpdater,
                   private DeviceLink::Listener
{
public:
    /** Starts at once: the update, or the watch for a unit plugged in that starts it.
        Rare events (not one per answered command) go to updateLogToWriteTo, which must
        outlive the controller; without one nothing is recorded. The computer is kept awake
        through sleepRequests, which must outlive the controller too. */
    BootLoader (BootLoaderOwner* ownerToReportTo,
                FirmwareCatalogue catalogue,
                UpdateLog* updateLogToWriteTo,
                SleepRequests& sleepRequests,
                UpdateCore::Starts starts = UpdateCore::Starts::now);

    /** The user asks for the update: a controller that watches for the unit waits for it
        now, as one started at once does. */
    void startNow();

    /** Stops the worker, which closes the device; returns within tens of milliseconds. */
    ~BootLoader() override;

    static constexpr int vendorIdOfUnit  = 0x04d8;
    static constexpr int productIdOfUnit = 0xf045;

    /** How often the owner is told what the update reported. */
    static constexpr int timerIntervalMs = 50;

private:
    void timerCallback() override;
    void handleAsyncUpdate() override;
    void updateReported (const UpdateReport& report) override;
    bool deliverReports();
    void logEvent (const juce::String& text) const;

    BootLoaderOwner* const owner;
    UpdateLog* const updateLog;

    /** What the update reported and the owner has not been told yet, under reportLock;
        progress values in a row are kept as the last of them. */
    juce::CriticalSection reportLock;
    std::vector<UpdateReport> reports;
    std::vector<UpdateReport> reportsBeingDelivered;

    std::unique_ptr<DeviceLink> link;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
