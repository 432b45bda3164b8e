#include "BootLoader.h"

#include <hidapi.h>

#include <utility>

#if JUCE_LINUX
 #include <sys/prctl.h>
#endif

juce::uint32 BootLoader::nextAttemptTime = 0;
std::atomic<int> BootLoader::liveControllers { 0 };

namespace
{
    juce::uint32 monotonicClockMs() noexcept
    {
        // Monotonic, so a change of the wall clock cannot stall or hurry the re-sends.
        return juce::Time::getMillisecondCounter();
    }

    std::atomic<BootLoader::MillisecondClock> attemptClock { monotonicClockMs };
}

static juce::String describeIds (int vendorId, int productId)
{
    return "vendor 0x" + juce::String::toHexString (vendorId).paddedLeft ('0', 4)
         + ", product 0x" + juce::String::toHexString (productId).paddedLeft ('0', 4);
}

void BootLoader::DeviceCloser::operator() (hid_device_* d) const noexcept
{
    hid_close (d);
}

BootLoader::BootLoader (BootLoaderOwner* ownerToReportTo, FirmwareCatalogue catalogue, UpdateLog* updateLogToWriteTo)
    : juce::Thread ("Quorvelline bootloader"),
      owner (ownerToReportTo),
      firmwareCatalogue (std::move (catalogue)),
      updateLog (updateLogToWriteTo),
      startTimeMs (juce::Time::getMillisecondCounterHiRes())
{
    JUCE_ASSERT_MESSAGE_THREAD

    // The worker's hid_exit and the process-wide frame values allow one controller at a time:
    // the owner destroys the last one before it makes the next.
    const auto othersAlive = liveControllers++;
    jassert (othersAlive == 0);
    juce::ignoreUnused (othersAlive);

    logEvent ("Update controller started");

    // A controller destroyed in the middle of an answer's escape must not spoil the first
    // answer of this one.
    FrameCodec::escapePending = false;

    startThread();
    startTimer (timerIntervalMs);
}

BootLoader::~BootLoader()
{
    JUCE_ASSERT_MESSAGE_THREAD
    stopTimer();

    // No time-out: a thread that is cancelled by force takes the whole process with it on
    // Linux. Every call the worker makes returns within the device-write bound, and its
    // wait is woken at once, so it always leaves on its own.
    stopThread (-1);

    device.reset();
    owner = nullptr;
    logEvent ("Update controller destroyed");
    --liveControllers;
}

juce::uint32 BootLoader::clockMs() noexcept
{
    return attemptClock.load() ();
}

BootLoader::MillisecondClock BootLoader::replaceClock (MillisecondClock newClock) noexcept
{
    jassert (newClock != nullptr);
    return attemptClock.exchange (newClock);
}

bool BootLoader::isWorkerThread() const noexcept
{
    return juce::Thread::getCurrentThreadId() == getThreadId();
}

//==============================================================================
void BootLoader::run()
{
   #if JUCE_LINUX
    // Every pass without an answer waits 1 ms in the read, which the kernel may stretch by
    // the thread's timer slack, 50 us by default. This thread asks for none.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
   #endif

    bool unitListed = false;

    {
        auto* list = hid_enumerate ((unsigned short) vendorId, (unsigned short) productId);

        for (auto* entry = list; entry != nullptr; entry = entry->next)
        {
            if (entry->vendor_id == vendorId && entry->product_id == productId)
            {
                if (entry->path != nullptr)
                    device.reset (hid_open_path (entry->path));

                unitListed = true;
                logEvent ("Device found: " + describeIds (entry->vendor_id, entry->product_id)
                          + ", path " + juce::String::fromUTF8 (entry->path != nullptr ? entry->path : "(none)")
                          + (device == nullptr ? "; it could not be opened" : ""));
                break;
            }
        }

        hid_free_enumeration (list);
    }

    if (device == nullptr)
    {
        if (! unitListed)
            logEvent ("No device found with " + describeIds (vendorId, productId));

        return;
    }

    // Asked for on a thread of its own. The system usually answers within a millisecond or
    // two, long before the timer's first tick issues identify, so that it is held from the
    // first command on; a system slow to answer holds the update back by no more than this.
    sleepInhibitor = std::make_unique<SleepInhibitor> (updateLog);
    sleepInhibitor->waitForAnswer (sleepRequestWaitMs);

    hid_set_nonblocking (device.get(), 1);
    setStatus ("Device connected");
    deviceConnected = true;

    // Each pass waits in the read for up to 1 ms: an answer is handled the moment it arrives,
    // and without one the loop still comes round about once a millisecond for the re-sends
    // and a stop request.
    while (! threadShouldExit())
    {
        pollDevice();
        serviceTransmit();

        // The error page keeps the controller for RETRY, but no longer the computer awake.
        if (updateFailed && sleepInhibitor != nullptr)
            sleepInhibitor.reset();
    }

    device.reset();
    hid_exit();
    deviceConnected = false;
    sleepInhibitor.reset();
}

void BootLoader::pollDevice()
{
    jassert (isWorkerThread());

    juce::uint8 buffer[245];
    const auto result = (juce::uint16) hid_read_timeout (device.get(), buffer, sizeof (buffer), readWaitMs);

    if (result != 0)
    {
        const auto droppedBefore = FrameCodec::framesDroppedForCrc;
        FrameCodec::collectFrameBytes (buffer, result, inFrame, inFrameLength, inFrameComplete);

        if (FrameCodec::framesDroppedForCrc != droppedBefore && ! updateFailed)
            logEvent ("Answer with a bad CRC dropped, awaiting " + nameOfCommand (lockedPendingCommand()));
    }

    if (inFrameComplete)
    {
        inFrameComplete = false;
        handleAnswer();
        return;
    }

    if (noResponse)
    {
        noResponse = false;

        juce::uint8 command;
        juce::uint16 attempts;

        {
            const juce::ScopedLock sl (stateLock);
            command = pendingCommand;
            attempts = retryLimit;
        }

        if (command >= identify && command <= verify && ! updateFailed)
        {
            logEvent ("No response to " + nameOfCommand (command) + " after " + juce::String (attempts) + " attempts");
            endAttemptWithoutResponse();
        }
    }
}

BootLoader::Awaiting BootLoader::lockedAwaiting()
{
    const juce::ScopedLock sl (stateLock);

    if (allRecordsSent || pendingCommand == startApplication)
        return Awaiting::start;

    switch (pendingCommand)
    {
        case erase:   return Awaiting::eraseAnswer;
        case program: return Awaiting::programAnswer;
        default:      return Awaiting::identifyAnswer;
    }
}

BootLoader::AnswerHandling BootLoader::handlingOf (Awaiting awaiting, juce::uint8 answerCode) noexcept
{
    constexpr auto A = AnswerHandling::actOn, R = AnswerHandling::reportOnly, I = AnswerHandling::ignore;

    // Rows: what the controller waits for; columns: answer codes 1 to 5. A repeated identify
    // or erase answer moves the update on as the first one did. An erase answer before the
    // unit was identified, a program answer outside programming, an erase answer once the
    // image is acknowledged to its end, and a startApplication answer are stale (a unit that
    // answers late, or an earlier update's answer): the pending command's attempts go on.
    static constexpr AnswerHandling table[4][5] = {
        //           identify erase program verify start
        /* identify */ { A,     I,    I,      R,     I },
        /* erase    */ { A,     A,    I,      R,     I },
        /* program  */ { A,     A,    A,      R,     I },
        /* start    */ { A,     I,    I,      R,     I },
    };

    if (answerCode < identify || answerCode > startApplication)
        return AnswerHandling::fail;

    return table[(int) awaiting][answerCode - identify];
}

void BootLoader::handleAnswer()
{
    const auto code = inFrame[0];

    // Only for the log, which hears of no answer that moves the update on as it should.
    const auto codeText = [code] { return "0x" + juce::String::toHexString (code).paddedLeft ('0', 2); };

    if (updateFailed)
    {
        logEvent ("Answer with code " + codeText() + " after the update had failed, ignored");
        return;
    }

    const auto awaiting = lockedAwaiting();

    switch (handlingOf (awaiting, code))
    {
        case AnswerHandling::ignore:
            logEvent ("Answer with code " + codeText() + " out of turn, awaiting " + nameOfCommand (lockedPendingCommand()) + ", ignored");
            return;

        case AnswerHandling::reportOnly:
            onDeviceResponse();
            return;

        case AnswerHandling::fail:
            logEvent ("Answer with unknown code " + codeText() + ", awaiting " + nameOfCommand (lockedPendingCommand()));
            endAttemptWithoutResponse();
            return;

        case AnswerHandling::actOn:
            break;
    }

    // The answer ends the pending command's attempts, the last one's wait included.
    transmitState = idle;
    noResponse = false;

    {
        const juce::ScopedLock sl (stateLock);
        attemptsLeft = 0;
    }

    onDeviceResponse();

    // Every answer acted on must leave a way on: a command pending, startApplication due, or
    // the error page. Otherwise the user would wait on a busy page for ever.
    bool goesOn = false;

    {
        const juce::ScopedLock sl (stateLock);
        goesOn = attemptsLeft > 0 || allRecordsSent || updateFailed;
    }

    if (! goesOn)
    {
        logEvent ("Answer with code " + codeText() + " leaves the update nothing to send");
        failUpdate();
    }
}

bool BootLoader::markUpdateFailed()
{
    const juce::ScopedLock sl (stateLock);

    if (updateFailed)
        return false;

    updateFailed = true;
    attemptsLeft = 0;
    return true;
}

void BootLoader::failUpdate()
{
    if (markUpdateFailed())
        errorPending = true;
}

void BootLoader::endAttemptWithoutResponse()
{
    // The unit has gone quiet, or answers what it was never asked: the user is shown the
    // status and then the page that offers a retry.
    setStatus ("There was no response from device");

    if (markUpdateFailed())
        failedWithoutResponse = true;
}

void BootLoader::serviceTransmit()
{
    // The frame is copied under the lock and written without it: a write can block for
    // seconds, and the message thread must never wait on the device.
    juce::uint8 frame[FrameCodec::outFrameSize];
    juce::uint16 length = 0;
    juce::uint16 timeoutMs = 0;
    juce::uint8 code = 0;
    int resentAttempt = 0;
    int attempts = 0;

    jassert (isWorkerThread());

    {
        const juce::ScopedLock sl (stateLock);

        if (attemptsLeft == 0)
        {
            // The last attempt has its own time-out: an answer within it still counts.
            if (transmitState == awaitingResponse && clockMs() > nextAttemptTime)
            {
                noResponse = true;
                transmitState = idle;
            }

            return;
        }

        if (transmitState == awaitingResponse && clockMs() <= nextAttemptTime)
            return;

        length = outFrameLength;
        timeoutMs = attemptTimeoutMs;
        code = pendingCommand;
        std::memcpy (frame, outFrame, length);
        --attemptsLeft;
        ++commandsSent;

        if (transmitState == awaitingResponse)
        {
            ++commandsResent;
            resentAttempt = retryLimit - attemptsLeft;
            attempts = retryLimit;
        }
    }

    // A re-send is rare, so it is logged; a first send is not.
    if (resentAttempt > 0)
        logEvent ("Re-sent " + nameOfCommand (code) + " (attempt " + juce::String (resentAttempt) + " of " + juce::String (attempts) + ")");

    // A report that fails ends the attempt there; it counts as an attempt all the same.
    FrameCodec::writeFrameAsReports (frame, length, [this] (const juce::uint8* report, size_t reportLength)
    {
        return hid_write (device.get(), report, reportLength);
    });

    // The attempt's time runs from its last report on.
    transmitState = awaitingResponse;
    nextAttemptTime = clockMs() + timeoutMs;

    if (code == startApplication)
        startWritten = true;
}

//==============================================================================
void BootLoader::setStatus (const juce::String& text)
{
    {
        const juce::ScopedLock sl (stateLock);

        // The status that goes with a failure is set before it; after it the page's text stays.
        if (updateFailed)
            return;

        statusText = text;
        statusChanged = true;
    }

    logEvent ("Status: " + text);
}

bool BootLoader::selectFirmwareImage (juce::uint8 major, juce::uint8 minor)
{
    const auto firmware = firmwareCatalogue (major, minor);
    const auto version = juce::String (major) + "." + juce::String (minor);
    logEvent ("Bootloader version " + version);

    if (firmware.data == nullptr)
    {
        logEvent ("No firmware image for bootloader version " + version);
        return false;
    }

    passFromFirstRecord = false;
    const auto opened = image.openImage (firmware.data, firmware.size);

    // Two records go in each program command.
    logEvent (juce::String ("Firmware image: ") + (firmware.name != nullptr ? firmware.name : "(unnamed)")
              + ", " + juce::String (image.totalLines) + " lines, "
              + juce::String ((image.totalLines + 1) / 2) + " program commands");
    return opened;
}

bool BootLoader::issueCommand (juce::uint8 code, juce::uint16 attempts, juce::uint16 timeoutMs)
{
    return buildCommand (code, attempts, timeoutMs) == BuildResult::built;
}

BootLoader::BuildResult BootLoader::buildCommand (juce::uint8 code, juce::uint16 attempts, juce::uint16 timeoutMs)
{
    const juce::ScopedLock sl (stateLock);

    if (updateFailed)
        return BuildResult::updateOver;

    // The pending command changes only once the new one is built: the timer may have issued
    // startApplication since the worker's last answer cancelled the attempts, and a build
    // that fails must leave that command whole, not send a frame of no bytes in its name.
    FrameCodec::payloadScratch[0] = code;
    juce::uint16 count = 1;

    switch (code)
    {
        case identify:
        case erase:
            break;

        case program:
        {
            const auto result = buildProgramPayload (count);

            if (result != BuildResult::built)
                return result;

            break;
        }

        case startApplication:
            attempts = 1;
            timeoutMs = 10;
            break;

        default:
            return BuildResult::unknownCommand;
    }

    juce::uint16 frameLength = 0;

    // Writes outFrame only when the frame fits.
    if (! FrameCodec::encodeFrame (count, outFrame, FrameCodec::outFrameSize, frameLength))
    {
        // Records too long for the frame buffer: the image is not one this unit can take.
        setStatus ("Not a valid hex file.");
        passFromFirstRecord = false;
        return BuildResult::badImage;
    }

    pendingCommand = code;
    outFrameLength = frameLength;
    retryLimit = attempts;
    attemptTimeoutMs = timeoutMs;
    attemptsLeft = attempts;
    return BuildResult::built;
}

BootLoader::BuildResult BootLoader::buildProgramPayload (juce::uint16& count)
{
    if (rewindImage)
    {
        if (! image.rewind())
        {
            setStatus ("Error in resetting the file pointer");
            return BuildResult::noImage;
        }

        passFromFirstRecord = true;
    }
    else if (! passFromFirstRecord)
    {
        // A stale answer: it belongs to a pass over an image opened before, or to one
        // already refused. Going on from where the reader stands would skip records.
        return BuildResult::noPass;
    }

    auto* payload = FrameCodec::payloadScratch;
    const size_t capacity = FrameCodec::payloadScratchSize - 2; // room for the CRC behind

    const bool wasAtEnd = image.isAtEnd();
    const auto first = image.readRecord (payload + 1, capacity - 1);

    if (first == 0)
    {
        // The normal end of the image, after at least one record, is a success; anything
        // else (an empty image, a line that is not a record) must not start the unit.
        if (wasAtEnd && image.linesRead > 0)
            return BuildResult::endOfImage;

        setStatus ("Not a valid hex file.");
        passFromFirstRecord = false;
        return BuildResult::badImage;
    }

    const bool atEndAfterFirst = image.isAtEnd();
    const auto second = image.readRecord (payload + 1 + first, capacity - 1 - first);

    if (second == 0 && ! atEndAfterFirst)
    {
        setStatus ("Not a valid hex file.");
        passFromFirstRecord = false;
        return BuildResult::badImage;
    }

    count = (juce::uint16) (1 + first + second);
    return BuildResult::built;
}

//==============================================================================
void BootLoader::onDeviceResponse()
{
    jassert (isWorkerThread());

    const auto code = inFrame[0];
    const auto a = inFrame[1];
    const auto b = inFrame[2];

    switch (code)
    {
        case identify:
            if (selectFirmwareImage (a, b))
            {
                setStatus ("Erasing...");

                // An erase voids an image sent before it: the timer must not start the unit
                // on it, nor report a start it already issued as success.
                const juce::ScopedLock sl (stateLock);
                allRecordsSent = false;
                ++erasesIssued;
                issueCommand (erase, 3, 5000);
            }
            else
            {
                failUpdate();
            }
            break;

        case erase:
            setStatus ("Programming...");

            if (buildCommand (program, 3, 5000) == BuildResult::badImage)
                failUpdate();

            break;

        case program:
        {
            rewindImage = false;

            if (image.totalLines > 0)
                progressFraction = (double) image.linesRead / (double) image.totalLines;

            juce::uint16 attempts, timeoutMs;

            {
                const juce::ScopedLock sl (stateLock);
                attempts = retryLimit;
                timeoutMs = attemptTimeoutMs;
            }

            const auto result = buildCommand (program, attempts, timeoutMs);

            if (result == BuildResult::endOfImage)
                allRecordsSent = true;
            else if (result == BuildResult::badImage)
                failUpdate();

            rewindImage = true;
            break;
        }

        case verify:
            setStatus ("CRC: " + juce::String ((juce::int8) a) + "." + juce::String ((juce::int8) b));

            if (a == 0 && b == 0)
                setStatus ("Verification passed successfully");

            break;

        default:
            // handlingOf decides what every other code does.
            break;
    }
}

//==============================================================================
void BootLoader::timerCallback()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (startupTicksLeft > 0)
    {
        if (deviceConnected)
        {
            startupTicksLeft = 0;
            setStatus ("Checking device...");
            issueCommand (identify, 30, 200);
        }
        else if (--startupTicksLeft == 0 && markUpdateFailed())
        {
            logOutcome (false);
            owner->showErrorPage();
        }
    }

    juce::String newStatus;
    bool hasNewStatus = false;

    {
        // Taking the text and clearing the flag together, so no newer text is lost.
        const juce::ScopedLock sl (stateLock);
        hasNewStatus = statusChanged.exchange (false);

        if (hasNewStatus)
            newStatus = statusText;
    }

    if (hasNewStatus)
        owner->setStatusText (newStatus);

    const auto fraction = progressFraction.load();

    if (fraction >= 0.0)
        owner->setProgress (fraction);

    // A failure without response is shown one tick after its status.
    const bool failAfterStatus = std::exchange (showErrorAfterStatus, false);

    if (errorPending.exchange (false) || failAfterStatus)
    {
        logOutcome (false);
        owner->showErrorPage();
    }

    if (failedWithoutResponse.exchange (false))
        showErrorAfterStatus = true;

    bool erasedSinceStart = false;

    {
        // Under the lock, so that an erase the worker issues comes wholly before or after this.
        const juce::ScopedLock sl (stateLock);

        // Refused once the update has failed: a failed update never starts the unit.
        if (allRecordsSent.exchange (false) && issueCommand (startApplication, 1, 10))
        {
            logEvent ("Every record sent; starting the new firmware");
            startWritten = false;
            startSent = true;
            erasesIssuedBeforeStart = erasesIssued;
            return;
        }

        erasedSinceStart = erasesIssued != erasesIssuedBeforeStart;
    }

    if (startSent)
    {
        // A failure after the start (an unknown answer) has shown the error page instead.
        if (erasedSinceStart || updateFailed)
        {
            startSent = false;
        }
        else if (startWritten)
        {
            // Only once the worker has written it: a tick that follows the last one at once,
            // as the timer's catch-up after a busy message thread does, must not destroy the
            // controller (and its worker) before the unit was told to start.
            startSent = false;
            logOutcome (true);
            owner->showFinishedPage(); // destroys this controller: nothing may follow
        }
    }
}

//==============================================================================
void BootLoader::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}

void BootLoader::logOutcome (bool succeeded)
{
    int sent, resent;

    {
        const juce::ScopedLock sl (stateLock);
        sent = commandsSent;
        resent = commandsResent;
    }

    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - startTimeMs) / 1000.0;
    auto text = juce::String (succeeded ? "Update succeeded" : "Update failed") + " after " + juce::String (seconds, 1)
              + " s: " + juce::String (sent) + " commands sent, " + juce::String (resent) + " re-sent";

    // How far a failed update got: support can tell a unit that never started from one that stopped.
    const auto fraction = progressFraction.load();

    if (! succeeded && fraction >= 0.0)
        text << "; " << juce::String (fraction * 100.0, 1) << " % of the image programmed";

    logEvent (text);
}

juce::uint8 BootLoader::lockedPendingCommand()
{
    const juce::ScopedLock sl (stateLock);
    return pendingCommand;
}

juce::String BootLoader::nameOfCommand (juce::uint8 code)
{
    switch (code)
    {
        case identify:         return "identify";
        case erase:            return "erase";
        case program:          return "program";
        case verify:           return "verify";
        case startApplication: return "startApplication";
        default:               break;
    }

    return "command " + juce::String (code);
}
