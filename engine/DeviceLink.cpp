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
                        SleepInhibitor::SystemCalls sleepCalls,
                        Unit unitToFind)
    : juce::Thread ("Quorvelline bootloader"),
      session (std::move (sessionToRun)),
      listener (listenerToTell),
      updateLog (logToWriteTo),
      sleepSystemCalls (sleepCalls),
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

UpdateSession::TimeMs DeviceLink::now() noexcept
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
        sleepInhibitor = std::make_unique<SleepInhibitor> (updateLog, sleepSystemCalls);
        sleepInhibitor->waitForAnswer (sleepRequestWaitMs);
        session->unitOpened (openedAt);
    }

    carryOutActions();

    while (! threadShouldExit() && ! session->hasEnded())
    {
        if (device == nullptr)
        {
            // Nothing to read: the session only waits out its time for the unit to appear.
            const auto waitMs = juce::jlimit<UpdateSession::TimeMs> (0, stopSeenWithinMs, session->nextDeadline() - now());
            wait ((int) waitMs);
        }
        else
        {
            readOnce();
        }

        session->advanceTo (now());
        carryOutActions();
    }

    // Stopped by the owner before the end: the log still gets the update's last line.
    if (! session->hasEnded())
    {
        session->stopped (now());
        carryOutActions();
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
            logEvent (juce::String (paths.size()) + " devices found with " + describeIds (unit.vendorId, unit.productId)
                      + " (paths " + paths.joinIntoString (", ") + "); none is updated");
            session->unitUnavailable (UpdateSession::FailureReason::severalUnits, now());
            return false;
        }

        if (paths.size() == 1 && claimAndOpen (paths[0]))
            return true;

        if (paths.isEmpty() && ! absenceLogged)
        {
            logEvent ("No device found with " + describeIds (unit.vendorId, unit.productId)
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
        logEvent (found + "; another copy of the program is updating it, so nothing is sent to it");
        session->unitUnavailable (UpdateSession::FailureReason::unitInUse, now());
        return false;
    }

    if (path.isNotEmpty())
        device.reset (hid_open_path (path.toRawUTF8()));

    if (device == nullptr)
    {
        // Looked for again at the next listing; said once.
        if (! openFailureLogged)
            logEvent (found + "; it could not be opened");

        openFailureLogged = true;
        return false;
    }

    logEvent (found);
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

void DeviceLink::readOnce()
{
    const auto deadline = session->nextDeadline();
    const auto time = now();

    if (deadline > time && readChunk ((int) juce::jmin<UpdateSession::TimeMs> (deadline - time, stopSeenWithinMs)) < 0)
        return;

    // With the deadline passed, the session would send again. That can mean the worker ran
    // late (a busy machine, a stalled virtual machine, a laptop that slept), not that the
    // answer is missing: what the unit has already sent is taken first, without waiting.
    for (int reads = 0; reads < maxReadsPastDeadline && session->nextDeadline() <= now(); ++reads)
        if (readChunk (0) <= 0)
            return;
}

int DeviceLink::readChunk (int waitMs)
{
    juce::uint8 buffer[245];
    const auto result = hid_read_timeout (device.get(), buffer, sizeof (buffer), waitMs);
    const auto time = now();

    if (result < 0)
    {
        if (failingSince < 0)
            failingSince = time;

        if (time - failingSince >= goneAfterMs)
        {
            const auto* error = hid_error (device.get());
            logEvent ("Reads from the device fail: " + (error != nullptr ? juce::String (error) : juce::String ("no reason given")));
            session->unitGone (time);
            return result;
        }

        // It failed at once: the next read waits a moment, on the stop's own event.
        wait (pauseAfterFailedReadMs);
        return result;
    }

    failingSince = -1;

    if (result == 0)
        return result;

    const auto droppedBefore = receive.framesDroppedForCrc;
    FrameCodec::collectFrameBytes (buffer, (juce::uint16) result, receive);

    if (receive.framesDroppedForCrc != droppedBefore)
        session->damagedAnswerDropped (time);

    if (receive.inFrameComplete)
    {
        receive.inFrameComplete = false;
        session->answerReceived (receive.inFrame, receive.inFrameLength, time);
    }

    return result;
}

void DeviceLink::carryOutActions()
{
    for (session->takeActions (actions); ! actions.empty(); session->takeActions (actions))
    {
        for (auto& action : actions)
        {
            switch (action.type)
            {
                case UpdateSession::Action::Type::send:
                {
                    // A report that fails ends the attempt there; it counts as an attempt all the same.
                    const bool written = device != nullptr
                        && FrameCodec::writeFrameAsReports (action.frame, action.frameLength, [this] (const juce::uint8* report, size_t length)
                           {
                               return hid_write (device.get(), report, length);
                           });

                    session->frameWritten (written, now());
                    break;
                }

                case UpdateSession::Action::Type::log:
                    logEvent (action.text);
                    break;

                case UpdateSession::Action::Type::status:
                case UpdateSession::Action::Type::progress:
                case UpdateSession::Action::Type::end:
                    listener.sessionActed (action);
                    break;
            }
        }
    }
}

void DeviceLink::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}
