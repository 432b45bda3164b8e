#pragma once

#include <juce_core/juce_core.h>

#include "ActionQueue.h"
#include "CommandTable.h"
#include "FirmwareImages.h"
#include "FrameCodec.h"
#include "ImageFeed.h"
#include "UpdateActions.h"

#include <optional>
#include <variant>
#include <vector>

/*  The update of an open unit: identify, erase, program the image two records per command,
    start the application, with each command's attempts and time-outs (CommandTable).

    The unit answers the commands it gets in order, at most once each, but its answers carry
    no sequence number. A command sent more than once may therefore be answered more than
    once, and late. So once such a command has been answered, an identify (which changes
    nothing in the unit) goes out before the next command: every answer to the earlier copies
    comes before the identify's, and those are ignored, so no answer to a copy can pass for
    the next command's.

    The image is checked whole before erase is sent: a damaged one fails the update with the
    unit untouched, rather than half way through with the unit erased.

    It asks for what it needs through the queue and ends once, with the ending; every later
    event is absorbed.
*/
class UpdateProtocol
{
public:
    using TimeMs = UpdateTimeMs;
    using Ending = std::variant<UpdateSucceeded, UpdateFailed>;

    enum class Stage
    {
        identifying,
        erasing,
        programming,
        starting
    };

    UpdateProtocol (FirmwareCatalogue catalogue, ActionQueue& queue);

    /** The unit is open: identify goes out. */
    void begin();

    /** What one read from the unit returned: answers are assembled from these. */
    void bytesReceived (const juce::uint8* chunk, size_t length);

    /** The last frame asked for has gone out, or a report of it failed, which ends the
        attempt there all the same. The attempt's time runs from now. */
    void frameWritten (TimeMs now);

    /** Reads from the unit fail for good, for that reason. */
    void unitGone (const juce::String& readFailure);

    /** Re-sends and time-outs that are due at now happen. */
    void advanceTo (TimeMs now);

    /** When it must next be told the time: noDeadline while a frame is being written, or
        once it has ended. */
    TimeMs nextDeadline() const noexcept;

    /** How it ended, once it has. */
    const std::optional<Ending>& getEnding() const noexcept { return ending; }

    /** Which command the update is at, by the one it awaits (a confirmation counts for the
        command it confirms before). Only before the ending. */
    Stage getStage() const noexcept;

    /** Frames sent, and how many of them repeated a command. */
    int getCommandsSent() const noexcept { return commandsSent; }
    int getCommandsResent() const noexcept { return commandsResent; }

    /** The fraction of the image last reported as programmed, if any was. */
    std::optional<double> getProgressReported() const noexcept { return progressReported; }

private:
    struct Command
    {
        juce::uint8 code = 0;
        std::vector<juce::uint8> frame;
    };

    struct PendingCommand
    {
        Command command;
        CommandTable::Attempts attempts;
        int sent = 0;
        bool writing = false;   // its frame is going out: its time has not begun
        TimeMs deadline = 0;    // when it is sent again, or its last attempt has gone unanswered
    };

    void answerReceived (const juce::uint8* content, size_t length);
    void identifyAnswered (juce::uint8 major, juce::uint8 minor);
    void eraseAnswered();
    void programAnswered();
    void confirmationAnswered();
    void verifyAnswered (juce::uint8 a, juce::uint8 b);
    bool issue (juce::uint8 code);
    static Command commandWithoutData (juce::uint8 code);
    void startCommand (Command command);
    void sendPending();
    void fail (UpdateFailure::Reason reason, const juce::String& bootloaderVersion = {});
    juce::String describeAwaited() const;

    const FirmwareCatalogue firmwareCatalogue;
    ActionQueue& actions;

    std::optional<PendingCommand> pending;
    std::optional<Command> heldForConfirmation;   // the command an identify confirms before
    std::optional<Ending> ending;

    FrameCodec::ReceiveState receive;
    ImageFeed image;
    FirmwareImage identifiedFirmware;
    std::optional<double> progressReported;

    int commandsSent = 0;
    int commandsResent = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateProtocol)
};
