#include "DeviceLink.h"

#include <hidapi.h>

#include <chrono>
#include <utility>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif

static juce::String describeIds (int vendorId, int productId)
{
    return "vendor 0x" + juce::String::toHexString (vendorId).paddedLeft ('0', 4)
         + ", product 0x" + juce::String::toHexString (productId).paddedLeft ('0', 4);
}

void DeviceLink::DeviceCloser::operator() (hid_device_* d) const noexcept
{
    hid_close (d);
}

DeviceLink::DeviceLink (std::unique_ptr<UpdateSession> sessionToRun,
                        Listener& listenerToTell,
                        UpdateLog* logToWriteTo,
                        SleepRequests& sleepRequestsToUse,
                        Unit unitToFind)
    : juce::Thread ("Quorvelline bootloader"),
      session (std::move (sessionToRun)),
      pass (*session, *this),
      listener (listenerToTell),
      updateLog (logToWriteTo),
      sleepRequests (sleepRequestsToUse),
      unit (unitToFind)
{
    jassert (session != nullptr);
    startThread();
}

DeviceLink::~DeviceLink()
{
    // No time-out: a thread that is cancelled by force takes the whole process with it on
    // Linux. The worker's every wait ends on the stop, or within stopSeenWithinMs, and a
    // write returns within hidapi's own bound, so it always leaves on its own.
    stopThread (-1);
}

UpdateSession::TimeMs DeviceLink::clockMs() noexcept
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
    session->startWaitingForUnit (now());

    if (findAndOpenUnit())
    {
        // The unit was found within the wait; waiting for the sleep lock does not count.
        const auto openedAt = now();

        // Asked for on a thread of its own. The system usually answers within a millisecond or
        // two, so that the lock is held from the first command on; a system slow to answer
        // holds the update back by no more than this.
        sleepInhibitor = std::make_unique<SleepInhibitor> (sleepRequests, updateLog);
        sleepInhibitor->waitForAnswer (sleepRequestWaitMs);
        session->unitOpened (openedAt);
    }

    pass.carryOutActions();

    while (! threadShouldExit() && ! session->hasEnded())
        pass.run();

    // Stopped by the owner before the end: the log still gets the update's last line.
    if (! session->hasEnded())
    {
        session->stopped (now());
        pass.carryOutActions();
    }

    // The update has ended (or the owner stops it): the computer may sleep again, the unit's
    // path is not polled any more, another copy may claim it, and the worker only waits for
    // its stop.
    sleepInhibitor.reset();
    device.reset();
    claim.reset();

    while (! threadShouldExit())
        wait (-1);
}

bool DeviceLink::findAndOpenUnit()
{
    bool absenceLogged = false;

    while (! threadShouldExit())
    {
        const auto paths = listUnits();

        if (paths.size() > 1)
        {
            // Which one the system lists first is chance: the user must leave only one attached.
            log (juce::String (paths.size()) + " devices found with " + describeIds (unit.vendorId, unit.productId)
                      + " (paths " + paths.joinIntoString (", ") + "); none is updated");
            session->unitUnavailable (UpdateSession::FailureReason::severalUnits, now());
            return false;
        }

        if (paths.size() == 1 && claimAndOpen (paths[0]))
            return true;

        if (paths.isEmpty() && ! absenceLogged)
        {
            log ("No device found with " + describeIds (unit.vendorId, unit.productId)
                      + "; looking again every " + juce::String (relistIntervalMs) + " ms while waiting for it");
            absenceLogged = true;
        }

        session->advanceTo (now());

        if (session->hasEnded())
            return false;

        wait ((int) juce::jlimit<UpdateSession::TimeMs> (0, relistIntervalMs, session->nextDeadline() - now()));
    }

    return false;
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

bool DeviceLink::claimAndOpen (const juce::String& path)
{
    const auto found = "Device found: " + describeIds (unit.vendorId, unit.productId)
                     + ", path " + (path.isNotEmpty() ? path : juce::String ("(none)"));

    auto newClaim = std::make_unique<juce::InterProcessLock> (claimNameFor (path));

    // Not waited for: the other copy holds it for its whole update.
    if (! newClaim->enter (0))
    {
        log (found + "; another copy of the program is updating it, so nothing is sent to it");
        session->unitUnavailable (UpdateSession::FailureReason::unitInUse, now());
        return false;
    }

    if (path.isNotEmpty())
        device.reset (hid_open_path (path.toRawUTF8()));

    if (device == nullptr)
    {
        // Looked for again at the next listing; said once.
        if (! openFailureLogged)
            log (found + "; it could not be opened");

        openFailureLogged = true;
        return false;
    }

    log (found);
    claim = std::move (newClaim);
    return true;
}

juce::String DeviceLink::claimNameFor (const juce::String& devicePath)
{
    // A file name on Linux, a kernel object's name on Windows: the path's own characters
    // may be neither, so the name carries its hash.
   #if JUCE_WINDOWS
    // Windows spells a device's path in either case.
    return "Tarrowind-unit-" + juce::String::toHexString (devicePath.toLowerCase().hashCode64()).paddedLeft ('0', 16);
   #else
    // The claim's file stays in /var/tmp, writable by the user who made it alone: each user
    // claims in a file of their own (only the user at the seat may open the unit anyway).
    return "Tarrowind-unit-" + juce::String::toHexString (devicePath.hashCode64()).paddedLeft ('0', 16)
         + "-" + juce::File::createLegalFileName (juce::SystemStats::getLogonName());
   #endif
}

//==============================================================================
UpdateSession::TimeMs DeviceLink::now()
{
    return clockMs();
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

void DeviceLink::log (const juce::String& text)
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}

void DeviceLink::report (const UpdateSession::Action& action)
{
    listener.sessionActed (action);
}
