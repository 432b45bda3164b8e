#include "UpdateSession.h"

#include "ImageChecker.h"

#include <utility>

UpdateSession::UpdateSession (FirmwareCatalogue catalogue, TimeMs now, bool keepsLogLines)
    : firmwareCatalogue (std::move (catalogue)),
      keepsLog (keepsLogLines),
      startedAt (now),
      unitDeadline (now + unitWaitMs),
      currentTime (now)
{
    juce::uint8 identifyPayload[3] { identify };
    FrameCodec::encodeFrame (identifyPayload, sizeof (identifyPayload), 1, confirmFrame, sizeof (confirmFrame), confirmFrameLength);
    jassert (confirmFrameLength > 0);
}

UpdateSession::Attempts UpdateSession::attemptsOf (juce::uint8 command) noexcept
{
    switch (command)
    {
        case identify:         return { 30, 200 };
        case erase:            return { 3, 5000 };
        case program:          return { 3, 5000 };
        case startApplication: return { 1, 10 };
        default:               break;
    }

    return {};
}

UpdateSession::AnswerHandling UpdateSession::handlingOf (juce::uint8 pendingCommand, juce::uint8 answerCode) noexcept
{
    constexpr auto A = AnswerHandling::actOn, R = AnswerHandling::reportOnly, I = AnswerHandling::ignore;

    // Rows: the command that awaits an answer; columns: answer codes 1 to 5. An answer is
    // acted on only where it can be that command's. The rest are stale: a copy of a command
    // sent more than once, answered late, or an answer left over from an earlier attempt.
    // They change nothing, and the pending command's attempts go on. Once the unit is
    // identified, an identify answer is a copy's but for the one a confirmation waits for;
    // once programming has begun, so is an erase answer: the unit erased before it took the
    // first record, since it handles commands in the order they were sent. startApplication
    // awaits no answer.
    static constexpr AnswerHandling table[4][5] = {
        //                     identify erase program verify start
        /* identify         */ { A,     I,    I,      R,     I },
        /* erase            */ { I,     A,    I,      R,     I },
        /* program          */ { I,     I,    A,      R,     I },
        /* startApplication */ { I,     I,    I,      R,     I },
    };

    jassert (pendingCommand == identify || pendingCommand == erase || pendingCommand == program || pendingCommand == startApplication);

    if (answerCode < identify || answerCode > startApplication)
        return AnswerHandling::fail;

    const auto row = pendingCommand == startApplication ? 3 : juce::jlimit (0, 2, pendingCommand - identify);
    return table[row][answerCode - identify];
}

//==============================================================================
void UpdateSession::startWaitingForUnit (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (phase == Phase::waitingForUnit)
        unitDeadline = now + unitWaitMs;
}

void UpdateSession::unitUnavailable (FailureReason reason, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);
    jassert (reason == FailureReason::severalUnits || reason == FailureReason::unitInUse);

    if (phase != Phase::waitingForUnit)
        return;

    fail ({ reason, {} });
}

void UpdateSession::stopped (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (hasEnded())
        return;

    logOutcome ("Update stopped by the user " + describePhase (phase), true, currentTime);

    // Nobody is told: the owner has stopped it. Every later event is absorbed.
    phase = Phase::failed;
    pending = {};
    heldCode = 0;
}

void UpdateSession::unitOpened (TimeMs now)
{
    advanceTo (now);

    if (phase != Phase::waitingForUnit)
        return;

    setStatus ("Device connected");
    setStatus ("Checking device...");
    phase = Phase::identifying;
    issue (identify);
}

void UpdateSession::bytesReceived (const juce::uint8* chunk, size_t length, TimeMs now)
{
    // An answer read in the same pass as its deadline still counts: the time is looked at after it.
    currentTime = juce::jmax (currentTime, now);

    // A length past 16 bits stays past the assembler's limit for a chunk, so it is ignored as too long.
    const auto droppedBefore = receive.framesDroppedForCrc;
    FrameCodec::collectFrameBytes (chunk, (juce::uint16) juce::jmin<size_t> (length, 0xffff), receive);

    if (receive.framesDroppedForCrc != droppedBefore && ! hasEnded())
        logEvent ("Answer with a bad CRC dropped, awaiting " + describeAwaited());

    if (receive.inFrameComplete)
    {
        receive.inFrameComplete = false;
        answerReceived (receive.inFrame, receive.inFrameLength);
    }
}

void UpdateSession::answerReceived (const juce::uint8* content, size_t length)
{
    // The assembler keeps only frames of a payload byte and the CRC or more.
    jassert (length >= 3);
    juce::ignoreUnused (length);
    const auto code = content[0];

    if (hasEnded())
    {
        if (phase == Phase::failed)
            logEvent ("Answer with code " + describeCode (code) + " after the update had failed, ignored");

        return;
    }

    // Nothing was asked of a unit that is not open yet.
    if (phase == Phase::waitingForUnit)
        return;

    switch (handlingOf (pending.code, code))
    {
        case AnswerHandling::ignore:     staleAnswerIgnored (code); return;
        case AnswerHandling::reportOnly: verifyAnswered (content[1], content[2]); return;
        case AnswerHandling::fail:       unknownAnswerReceived (code); return;
        case AnswerHandling::actOn:      break;
    }

    switch (code)
    {
        case identify:
            if (heldCode != 0)
                confirmationAnswered();
            else
                identifyAnswered (content[1], content[2]);

            return;

        case erase:    eraseAnswered(); return;
        case program:  programAnswered(); return;
        default:       jassertfalse; return;   // handlingOf acts on no other code
    }
}

void UpdateSession::frameWritten (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    // Only a frame being written has neither a deadline nor an end.
    if (hasEnded() || pending.code == 0 || pending.deadline != noDeadline)
        return;

    // The unit starts its application without answering: once the command is out, the
    // update is done, taken by the unit or not.
    if (pending.code == startApplication)
    {
        end (true, {});
        return;
    }

    // The attempt's time runs from its last report on.
    pending.deadline = now + pending.attempts.timeoutMs;
}

void UpdateSession::unitGone (const juce::String& readFailure, TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (hasEnded())
        return;

    logEvent ("Reads from the device fail: " + readFailure);
    logEvent ("The device is gone, awaiting " + describeAwaited());
    fail ({ FailureReason::unitGone, {} });
}

void UpdateSession::advanceTo (TimeMs now)
{
    currentTime = juce::jmax (currentTime, now);

    if (phase == Phase::waitingForUnit)
    {
        if (currentTime >= unitDeadline)
            fail ({ FailureReason::noUnit, {} });

        return;
    }

    // A frame being written has no deadline yet.
    if (hasEnded() || pending.code == 0 || currentTime < pending.deadline)
        return;

    if (pending.sent < pending.attempts.count)
    {
        sendPending();
        return;
    }

    // The last attempt's own time-out has passed too.
    logEvent ("No response to " + nameOfCommand (pending.code) + " after " + juce::String (pending.attempts.count) + " attempts");
    fail ({ FailureReason::noResponse, {} });
}

//==============================================================================
void UpdateSession::takeActions (std::vector<Action>& taken)
{
    taken.clear();
    std::swap (taken, actions);
}

UpdateSession::TimeMs UpdateSession::nextDeadline() const noexcept
{
    if (phase == Phase::waitingForUnit)
        return unitDeadline;

    // An ended session has no pending command.
    return pending.deadline;
}

//==============================================================================
void UpdateSession::identifyAnswered (juce::uint8 major, juce::uint8 minor)
{
    const auto firmware = firmwareCatalogue (major, minor);
    const auto version = juce::String (major) + "." + juce::String (minor);
    logEvent ("Bootloader version " + version);

    if (firmware.data == nullptr)
    {
        logEvent ("No firmware image for bootloader version " + version);
        fail ({ FailureReason::noFirmwareForVersion, version });
        return;
    }

    // Opening counts the lines and leaves the reader at the end; the records are read from the first.
    image.openImage (firmware.data, firmware.size);
    const auto rewound = image.rewind();
    jassert (rewound);
    juce::ignoreUnused (rewound);

    // Two records go in each program command.
    logEvent (juce::String ("Firmware image: ") + (firmware.name != nullptr ? firmware.name : "(unnamed)")
              + ", " + juce::String (image.totalLines) + " lines, "
              + juce::String ((image.totalLines + 1) / 2) + " program commands");

    // A damaged line found half way through would leave the unit erased and part-programmed:
    // nothing is erased unless the whole image can be sent.
    const auto imageCheck = ImageChecker::check (firmware.data, firmware.size);

    if (! imageCheck.isSound())
    {
        logEvent ("The firmware image is damaged at line " + juce::String (imageCheck.line) + ": " + imageCheck.problem);
        setStatus ("Not a valid hex file.");
        fail ({ FailureReason::badImage, {} });
        return;
    }

    setStatus ("Erasing...");
    phase = Phase::erasing;
    issue (erase);
}

void UpdateSession::eraseAnswered()
{
    setStatus ("Programming...");
    phase = Phase::programming;

    if (issue (program) != BuildResult::built)
        fail ({ FailureReason::badImage, {} });
}

void UpdateSession::programAnswered()
{
    if (image.totalLines > 0)
    {
        progressFraction = (double) image.linesRead / (double) image.totalLines;

        Action action;
        action.type = Action::Type::progress;
        action.fraction = progressFraction;
        actions.push_back (std::move (action));
    }

    const auto result = issue (program);

    if (result == BuildResult::endOfImage)
    {
        logEvent ("Every record sent; starting the new firmware");
        phase = Phase::starting;

        if (issue (startApplication) != BuildResult::built)
            fail ({ FailureReason::badImage, {} });
    }
    else if (result == BuildResult::badImage)
    {
        fail ({ FailureReason::badImage, {} });
    }
}

void UpdateSession::confirmationAnswered()
{
    // The unit answers in order: whatever it had to say to the earlier copies came before this.
    logEvent ("Confirmed; sending " + nameOfCommand (heldCode));
    const auto code = heldCode;
    heldCode = 0;
    startCommand (code, outFrame, outFrameLength);
}

void UpdateSession::verifyAnswered (juce::uint8 a, juce::uint8 b)
{
    setStatus ("CRC: " + juce::String ((juce::int8) a) + "." + juce::String ((juce::int8) b));

    if (a == 0 && b == 0)
        setStatus ("Verification passed successfully");
}

void UpdateSession::staleAnswerIgnored (juce::uint8 code)
{
    logEvent ("Answer with code " + describeCode (code) + " out of turn, awaiting " + describeAwaited() + ", ignored");
}

void UpdateSession::unknownAnswerReceived (juce::uint8 code)
{
    // The unit answers what it was never asked: it is not the bootloader this program knows.
    logEvent ("Answer with unknown code " + describeCode (code) + ", awaiting " + describeAwaited());
    fail ({ FailureReason::noResponse, {} });
}

UpdateSession::BuildResult UpdateSession::issue (juce::uint8 code)
{
    jassert (! hasEnded());

    payload[0] = code;
    juce::uint16 count = 1;
    auto result = code == program ? takeTwoRecords (count) : BuildResult::built;

    // Records too long for the frame buffer: the image is not one this unit can take.
    if (result == BuildResult::built
        && ! FrameCodec::encodeFrame (payload, sizeof (payload), count, outFrame, sizeof (outFrame), outFrameLength))
        result = BuildResult::badImage;

    if (result == BuildResult::badImage)
        setStatus ("Not a valid hex file.");

    if (result != BuildResult::built)
        return result;

    // The command just answered went out more than once, so its other copies may still be
    // answered, and such an answer must not pass for this command's: an identify goes first.
    if (pending.sent > 1)
    {
        logEvent (nameOfCommand (pending.code) + " was sent " + juce::String (pending.sent)
                  + " times; identify confirms before " + nameOfCommand (code));
        heldCode = code;
        startCommand (identify, confirmFrame, confirmFrameLength);
    }
    else
    {
        startCommand (code, outFrame, outFrameLength);
    }

    return BuildResult::built;
}

UpdateSession::BuildResult UpdateSession::takeTwoRecords (juce::uint16& count)
{
    // Behind the code, with room for the CRC behind the records.
    const size_t capacity = FrameCodec::payloadScratchSize - 3;

    const bool wasAtEnd = image.isAtEnd();
    const auto first = image.readRecord (payload + 1, capacity);

    // The normal end of the image, after at least one record; anything else (an empty
    // image, a line that is not a record) must not start the unit.
    if (first == 0)
        return wasAtEnd && image.linesRead > 0 ? BuildResult::endOfImage : BuildResult::badImage;

    const bool atEndAfterFirst = image.isAtEnd();
    const auto second = image.readRecord (payload + 1 + first, capacity - first);

    if (second == 0 && ! atEndAfterFirst)
        return BuildResult::badImage;

    count = (juce::uint16) (1 + first + second);
    return BuildResult::built;
}

void UpdateSession::startCommand (juce::uint8 code, const juce::uint8* frame, juce::uint16 frameLength)
{
    pending = {};
    pending.code = code;
    pending.frame = frame;
    pending.frameLength = frameLength;
    pending.attempts = attemptsOf (code);
    sendPending();
}

void UpdateSession::sendPending()
{
    jassert (pending.sent < pending.attempts.count && pending.frameLength > 0);

    ++pending.sent;
    ++commandsSent;
    pending.deadline = noDeadline;   // until the write is reported

    // A re-send is rare, so it is logged; a first send is not.
    if (pending.sent > 1)
    {
        ++commandsResent;
        logEvent ("Re-sent " + nameOfCommand (pending.code) + " (attempt " + juce::String (pending.sent)
                  + " of " + juce::String (pending.attempts.count) + ")");
    }

    Action action;
    action.type = Action::Type::send;
    action.frame = pending.frame;
    action.frameLength = pending.frameLength;
    actions.push_back (std::move (action));
}

//==============================================================================
void UpdateSession::fail (Failure why)
{
    jassert (! hasEnded() && why.reason != FailureReason::none);

    // The unit has gone quiet, or is gone, or answers what it was never asked: the user is
    // shown the status, then the page that offers a retry.
    if (why.reason == FailureReason::noResponse || why.reason == FailureReason::unitGone)
        setStatus ("There was no response from device");

    end (false, std::move (why));
}

void UpdateSession::end (bool succeeded, Failure why)
{
    logOutcome (succeeded ? "Update succeeded" : "Update failed", ! succeeded, currentTime);
    phase = succeeded ? Phase::succeeded : Phase::failed;
    pending = {};
    heldCode = 0;

    Action action;
    action.type = Action::Type::end;
    action.succeeded = succeeded;
    action.failure = std::move (why);
    actions.push_back (std::move (action));
}

void UpdateSession::setStatus (const juce::String& text)
{
    jassert (! hasEnded());

    Action action;
    action.type = Action::Type::status;
    action.text = text;
    actions.push_back (std::move (action));

    logEvent ("Status: " + text);
}

void UpdateSession::logEvent (const juce::String& text)
{
    if (! keepsLog)
        return;

    Action action;
    action.type = Action::Type::log;
    action.text = text;
    actions.push_back (std::move (action));
}

void UpdateSession::logOutcome (const juce::String& ending, bool withProgress, TimeMs now)
{
    if (! keepsLog)
        return;

    const auto seconds = (double) (now - startedAt) / 1000.0;
    auto text = ending + " after " + juce::String (seconds, 1)
              + " s: " + juce::String (commandsSent) + " commands sent, " + juce::String (commandsResent) + " re-sent";

    // How far an unfinished update got: support can tell a unit that never started from one that stopped.
    if (withProgress && progressFraction >= 0.0)
        text << "; " << juce::String (progressFraction * 100.0, 1) << " % of the image programmed";

    logEvent (text);
}

juce::String UpdateSession::describeAwaited() const
{
    return nameOfCommand (pending.code) + (heldCode != 0 ? " (confirming before " + nameOfCommand (heldCode) + ")" : juce::String());
}

juce::String UpdateSession::describePhase (Phase phaseToName)
{
    switch (phaseToName)
    {
        case Phase::waitingForUnit: return "while waiting for the unit";
        case Phase::identifying:    return "while identifying the unit";
        case Phase::erasing:        return "while erasing";
        case Phase::programming:    return "while programming";
        case Phase::starting:       return "while starting the new firmware";
        case Phase::succeeded:
        case Phase::failed:         break;
    }

    return "after the end";
}

juce::String UpdateSession::describeCode (juce::uint8 code)
{
    return "0x" + juce::String::toHexString (code).paddedLeft ('0', 2);
}

juce::String UpdateSession::nameOfCommand (juce::uint8 code)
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
