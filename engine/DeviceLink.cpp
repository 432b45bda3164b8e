#include "DeviceLink.h"

#include <hidapi.h>

#include <chrono>
#include <utility>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif

void DeviceLink::DeviceCloser::operator() (hid_device_* d) const noexcept
{
    hid_close (d);
}

DeviceLink::DeviceLink (std::unique_ptr<UpdateCore> coreToRun,
                        Listener& listenerToTell,
                        UpdateLog* logToWriteTo,
                        SleepRequests& sleepRequestsToUse,
                        UnitSearch::UnitIds unitToFind)
    : juce::Thread ("Quorvelline bootloader"),
      core (std::move (coreToRun)),
      driver (*core, *this),
      listener (listenerToTell),
      updateLog (logToWriteTo),
      sleepRequests (sleepRequestsToUse),
      unit (unitToFind)
{
    jassert (core != nullptr);

    deviceNotices = std::make_unique<DeviceNotices> ([this]
    {
        devicesChanged = true;
        notify();
    });

    noticesComing = deviceNotices->areComing();
    startThread();
}

DeviceLink::~DeviceLink()
{
    // On the thread that hears the notices, so none is being told of now.
    deviceNotices.reset();

    // No time-out: a thread that is cancelled by force takes the whole process with it on
    // Linux. The worker's every wait ends on the stop, or within stopSeenWithinMs, and a
    // write returns within hidapi's own bound, so it always leaves on its own.
    stopThread (-1);
}

void DeviceLink::startNow()
{
    startAsked = true;
    notify();
}

UpdateTimeMs DeviceLink::clockMs() noexcept
{
    // Monotonic, so a change of the wall clock cannot stall or hurry the re-sends.
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

//==============================================================================
void DeviceLink::run()
{
   #if JUCE_LINUX
    // A pass waits in the read for a few milliseconds at most, which the kernel may stretch
    // by the thread's timer slack, 50 us by default. This thread asks for none.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
   #endif

    // The wait for the unit is the worker's: the time it took to start does not count.
    driver.start();

    while (! threadShouldExit() && ! core->hasEnded())
    {
        if (startAsked.exchange (false))
            driver.startNow();

        if (devicesChanged.exchange (false))
            driver.devicesChanged();

        driver.runPass();
    }

    // Stopped by the owner before the end: the log still gets the update's last line.
    driver.stop();

    while (! threadShouldExit())
        wait (-1);
}

//==============================================================================
UpdateTimeMs DeviceLink::now()
{
    return clockMs();
}

bool DeviceLink::reportsDeviceChanges()
{
    return noticesComing;
}

juce::StringArray DeviceLink::listUnits()
{
    juce::StringArray paths;
    auto* list = hid_enumerate ((unsigned short) unit.vendorId, (unsigned short) unit.productId);

    for (auto* entry = list; entry != nullptr; entry = entry->next)
        if (entry->vendor_id == unit.vendorId && entry->product_id == unit.productId)
            paths.add (juce::String::fromUTF8 (entry->path != nullptr ? entry->path : ""));

    hid_free_enumeration (list);
    return paths;
}

bool DeviceLink::claim (const juce::String& path)
{
    // Not waited for: the other copy holds it for its whole update.
    unitClaim = UnitClaim::take (path);
    return unitClaim != nullptr;
}

bool DeviceLink::open (const juce::String& path)
{
    device.reset (hid_open_path (path.toRawUTF8()));
    return device != nullptr;
}

void DeviceLink::keepAwake()
{
    // Asked for on a thread of its own. The system usually answers within a millisecond or
    // two, so that the lock is held from the first command on; a system slow to answer
    // holds the update back by no more than this.
    sleepInhibitor = std::make_unique<SleepInhibitor> (sleepRequests, updateLog);
    sleepInhibitor->waitForAnswer (sleepRequestWaitMs);
}

int DeviceLink::read (juce::uint8* buffer, size_t size, int waitMs)
{
    return hid_read_timeout (device.get(), buffer, size, juce::jmin (waitMs, stopSeenWithinMs));
}

int DeviceLink::write (const juce::uint8* report, size_t length)
{
    return hid_write (device.get(), report, length);
}

void DeviceLink::pause (int ms)
{
    // On the thread's event: a stop ends it at once.
    wait (ms);
}

juce::String DeviceLink::describeReadFailure()
{
    const auto* error = hid_error (device.get());
    return error != nullptr ? juce::String (error) : juce::String ("no reason given");
}

void DeviceLink::release()
{
    sleepInhibitor.reset();
    device.reset();
    unitClaim.reset();
}

void DeviceLink::log (const juce::String& text)
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}

void DeviceLink::report (const UpdateReport& reportToDeliver)
{
    listener.updateReported (reportToDeliver);
}
