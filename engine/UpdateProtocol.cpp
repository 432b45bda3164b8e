#include "UpdateProtocol.h"

#include <utility>

UpdateProtocol::UpdateProtocol (FirmwareCatalogue catalogue, ActionQueue& queue)
    : firmwareCatalogue (std::move (catalogue)),
      actions (queue)
{
}

void UpdateProtocol::begin()
{
    jassert (! pending.has_value() && ! ending.has_value());

    actions.status ("Device connected");
    actions.status ("Checking device...");
    issue (CommandTable::identify);
}

void UpdateProtocol::bytesReceived (const juce::uint8* chunk, size_t length)
{
    // A length past 16 bits stays past the assembler's limit for a chunk, so it is ignored as too long.
    const auto droppedBefore = receive.framesDroppedForCrc;
    FrameCodec::collectFrameBytes (chunk, (juce::uint16) juce::jmin<size_t> (length, 0xffff), receive);

    if (receive.framesDroppedForCrc != droppedBefore && ! ending.has_value())
        actions.log ("Answer with a bad CRC dropped, awaiting " + describeAwaited());

    if (receive.inFrameComplete)
    {
        receive.inFrameComplete = false;
        answerReceived (receive.inFrame, receive.inFrameLength);
    }
}

void UpdateProtocol::answerReceived (const juce::uint8* content, size_t length)
{
    // The assembler keeps only frames of a payload byte and the CRC or more.
    jassert (length >= 3);
    juce::ignoreUnused (length);
    const auto code = content[0];

    if (ending.has_value())
        return;

    jassert (pending.has_value());

    switch (CommandTable::handlingOf (pending->command.code, code))
    {
        case CommandTable::AnswerHandling::ignore:
            actions.log ("Answer with code " + CommandTable::describeCode (code) + " out of turn, awaiting " + describeAwaited() + ", ignored");
            return;

        case CommandTable::AnswerHandling::reportOnly:
            verifyAnswered (content[1], content[2]);
            return;

        case CommandTable::AnswerHandling::fail:
            // The unit answers what it was never asked: it is not the bootloader this program knows.
            actions.log ("Answer with unknown code " + CommandTable::describeCode (code) + ", awaiting " + describeAwaited());
            fail (UpdateFailure::Reason::noResponse);
            return;

        case CommandTable::AnswerHandling::actOn:
            break;
    }

    switch (code)
    {
        case CommandTable::identify:
            if (heldForConfirmation.has_value())
                confirmationAnswered();
            else
                identifyAnswered (content[1], content[2]);

            return;

        case CommandTable::erase:    eraseAnswered(); return;
        case CommandTable::program:  programAnswered(); return;
        default:                     jassertfalse; return;   // the table acts on no other code
    }
}

void UpdateProtocol::frameWritten (TimeMs now)
{
    if (! pending.has_value() || ! pending->writing)
        return;

    // The unit starts its application without answering: once the command is out, the
    // update is done, taken by the unit or not.
    if (pending->command.code == CommandTable::startApplication)
    {
        pending.reset();
        ending = UpdateSucceeded { identifiedFirmware };
        return;
    }

    // The attempt's time runs from its last report on.
    pending->writing = false;
    pending->deadline = now + pending->attempts.timeoutMs;
}

void UpdateProtocol::unitGone (const juce::String& readFailure)
{
    if (ending.has_value())
        return;

    actions.log ("Reads from the device fail: " + readFailure);
    actions.log ("The device is gone, awaiting " + describeAwaited());
    fail (UpdateFailure::Reason::unitGone);
}

void UpdateProtocol::advanceTo (TimeMs now)
{
    if (! pending.has_value() || pending->writing || now < pending->deadline)
        return;

    if (pending->sent < pending->attempts.count)
    {
        sendPending();
        return;
    }

    // The last attempt's own time-out has passed too.
    actions.log ("No response to " + CommandTable::nameOf (pending->command.code) + " after "
                 + juce::String (pending->attempts.count) + " attempts");
    fail (UpdateFailure::Reason::noResponse);
}

UpdateProtocol::TimeMs UpdateProtocol::nextDeadline() const noexcept
{
    return pending.has_value() && ! pending->writing ? pending->deadline : noDeadline;
}

UpdateProtocol::Stage UpdateProtocol::getStage() const noexcept
{
    const auto awaited = heldForConfirmation.has_value() ? heldForConfirmation->code
                                                         : (pending.has_value() ? pending->command.code : (juce::uint8) CommandTable::identify);

    switch (awaited)
    {
        case CommandTable::erase:            return Stage::erasing;
        case CommandTable::program:          return Stage::programming;
        case CommandTable::startApplication: return Stage::starting;
        default:                             return Stage::identifying;
    }
}

//==============================================================================
void UpdateProtocol::identifyAnswered (juce::uint8 major, juce::uint8 minor)
{
    const auto firmware = firmwareCatalogue (major, minor);
    const auto version = juce::String (major) + "." + juce::String (minor);
    actions.log ("Bootloader version " + version);

    if (firmware.data == nullptr)
    {
        actions.log ("No firmware image for bootloader version " + version);
        fail (UpdateFailure::Reason::noFirmwareForVersion, version);
        return;
    }

    identifiedFirmware = firmware;
    actions.add (UnitIdentified { firmware });

    // A damaged line found half way through would leave the unit erased and part-programmed:
    // nothing is erased unless the whole image can be sent.
    const auto imageCheck = image.load (firmware);

    // Two records go in each program command.
    actions.log (juce::String ("Firmware image: ") + (firmware.name != nullptr ? firmware.name : "(unnamed)")
                 + ", " + juce::String (image.getTotalLines()) + " lines, "
                 + juce::String (image.getProgramCommands()) + " program commands");

    if (! imageCheck.isSound())
    {
        actions.log ("The firmware image is damaged at line " + juce::String (imageCheck.line) + ": " + imageCheck.problem);
        actions.status ("Not a valid hex file.");
        fail (UpdateFailure::Reason::badImage);
        return;
    }

    actions.status ("Erasing...");
    issue (CommandTable::erase);
}

void UpdateProtocol::eraseAnswered()
{
    actions.status ("Programming...");

    // An image without a record has nothing to program: the unit is not started empty.
    if (! issue (CommandTable::program) && ! ending.has_value())
        fail (UpdateFailure::Reason::badImage);
}

void UpdateProtocol::programAnswered()
{
    if (image.getTotalLines() > 0)
    {
        progressReported = image.fractionTaken();
        actions.add (ProgressMade { *progressReported });
    }

    if (issue (CommandTable::program))
        return;

    if (ending.has_value())
        return;

    actions.log ("Every record sent; starting the new firmware");

    if (! issue (CommandTable::startApplication))
        fail (UpdateFailure::Reason::badImage);
}

void UpdateProtocol::confirmationAnswered()
{
    // The unit answers in order: whatever it had to say to the earlier copies came before this.
    auto command = std::move (*heldForConfirmation);
    heldForConfirmation.reset();
    actions.log ("Confirmed; sending " + CommandTable::nameOf (command.code));
    startCommand (std::move (command));
}

void UpdateProtocol::verifyAnswered (juce::uint8 a, juce::uint8 b)
{
    actions.status ("CRC: " + juce::String ((juce::int8) a) + "." + juce::String ((juce::int8) b));

    if (a == 0 && b == 0)
        actions.status ("Verification passed successfully");
}

/*  Builds the command and sends it, or its confirmation first. Returns false when it was not
    sent: for program, at the end of the image (nothing else happened) or for a bad image
    (the update has failed).
*/
bool UpdateProtocol::issue (juce::uint8 code)
{
    jassert (! ending.has_value());

    auto command = code == CommandTable::program ? Command { code, {} } : commandWithoutData (code);

    if (code == CommandTable::program)
    {
        const auto next = image.nextProgramCommand (command.frame);

        if (next == ImageFeed::Next::endOfImage)
            return false;

        if (next == ImageFeed::Next::badImage)
        {
            actions.status ("Not a valid hex file.");
            fail (UpdateFailure::Reason::badImage);
            return false;
        }
    }

    // The command just answered went out more than once, so its other copies may still be
    // answered, and such an answer must not pass for this command's: an identify goes first.
    if (pending.has_value() && pending->sent > 1)
    {
        actions.log (CommandTable::nameOf (pending->command.code) + " was sent " + juce::String (pending->sent)
                     + " times; identify confirms before " + CommandTable::nameOf (code));
        heldForConfirmation = std::move (command);
        startCommand (commandWithoutData (CommandTable::identify));
    }
    else
    {
        startCommand (std::move (command));
    }

    return true;
}

UpdateProtocol::Command UpdateProtocol::commandWithoutData (juce::uint8 code)
{
    Command command { code, {} };
    juce::uint8 payload[3] { code };   // the code, and room for the CRC
    const auto encoded = ImageFeed::encode (payload, sizeof (payload), 1, command.frame);
    jassert (encoded);
    juce::ignoreUnused (encoded);
    return command;
}

void UpdateProtocol::startCommand (Command command)
{
    pending = PendingCommand {};
    pending->attempts = CommandTable::attemptsOf (command.code);
    pending->command = std::move (command);
    sendPending();
}

void UpdateProtocol::sendPending()
{
    jassert (pending.has_value() && pending->sent < pending->attempts.count);

    ++pending->sent;
    ++commandsSent;
    pending->writing = true;

    // A re-send is rare, so it is logged; a first send is not.
    if (pending->sent > 1)
    {
        ++commandsResent;
        actions.log ("Re-sent " + CommandTable::nameOf (pending->command.code) + " (attempt " + juce::String (pending->sent)
                     + " of " + juce::String (pending->attempts.count) + ")");
    }

    actions.add (SendFrame { pending->command.frame });
}

void UpdateProtocol::fail (UpdateFailure::Reason reason, const juce::String& bootloaderVersion)
{
    jassert (! ending.has_value());

    pending.reset();
    heldForConfirmation.reset();
    ending = UpdateFailed { { reason, bootloaderVersion } };
}

juce::String UpdateProtocol::describeAwaited() const
{
    if (! pending.has_value())
        return "nothing";

    return CommandTable::nameOf (pending->command.code)
         + (heldForConfirmation.has_value() ? " (confirming before " + CommandTable::nameOf (heldForConfirmation->code) + ")" : juce::String());
}
