#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "BootLoaderOwner.h"
#include "DeviceLink.h"
#include "FirmwareImages.h"
#include "SleepRequests.h"
#include "UpdateLog.h"
#include "UpdateSession.h"

#include <vector>

/*  Carries out one firmware update of the unit through its USB HID bootloader, for an owner
    on the message thread: identify, erase, program the image two records per command,
    start the application.

    The protocol is an UpdateSession's, the device and the worker thread a DeviceLink's. This
    class hands what the session reports to the owner, on the message thread, in the order it
    was reported, at the timer's pace: status texts, progress, and last the page (see
    BootLoaderOwner for what the owner may do then).
*/
class BootLoader : private juce::Timer,
                   private DeviceLink::Listener
{
public:
    /** Starts at once. Rare events (not one per answered command) go to updateLogToWriteTo,
        which must outlive the controller; without one nothing is recorded. The computer is
        kept awake through sleepRequests, which must outlive the controller too. */
    explicit BootLoader (BootLoaderOwner* ownerToReportTo,
                         FirmwareCatalogue catalogue,
                         UpdateLog* updateLogToWriteTo,
                         SleepRequests& sleepRequests);

    /** Stops the worker, which closes the device; returns within tens of milliseconds. */
    ~BootLoader() override;

    static constexpr int vendorIdOfUnit  = 0x04d8;
    static constexpr int productIdOfUnit = 0xf045;

    /** How often the owner is told what the session reported. */
    static constexpr int timerIntervalMs = 50;

private:
    void timerCallback() override;
    void sessionActed (const UpdateSession::Action& action) override;
    void logEvent (const juce::String& text) const;

    BootLoaderOwner* const owner;
    UpdateLog* const updateLog;

    /** What the session reported and the owner has not been told yet, under reportLock;
        progress values in a row are kept as the last of them. */
    juce::CriticalSection reportLock;
    std::vector<UpdateSession::Action> reports;
    std::vector<UpdateSession::Action> reportsBeingDelivered;

    /** The firmware the catalogue gave the session for the unit's bootloader version, under
        reportLock: what the unit holds once the update has succeeded. */
    FirmwareImage identifiedFirmware;
    bool identificationToDeliver = false;

    std::unique_ptr<DeviceLink> link;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootLoader)
};
