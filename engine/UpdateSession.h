#pragma once

#include <juce_core/juce_core.h>

#include "FirmwareImages.h"
#include "FrameCodec.h"
#include "HexFileReader.h"

#include <limits>
#include <vector>

/*  One firmware update's protocol, and nothing else: identify, erase, program the image two
    records per command, start the application, with each command's attempts and time-outs.

    It does no I/O, owns no thread and reads no clock: whoever runs it tells it what happened
    (the unit opened, bytes arrived from it, a frame was written, the unit is gone, time
    passed, each with the time it happened) and carries out the actions it returns (a frame to send,
    a status text, progress, a log line, the update's end). It waits for nothing: between two
    events it asks only to be told of the time again at nextDeadline().

    The unit answers the commands it gets in order, at most once each, but its answers carry
    no sequence number. A command sent more than once may therefore be answered more than
    once, and late. So once such a command has been answered, an identify (which changes
    nothing in the unit) goes out before the next command: every answer to the earlier copies
    comes before the identify's, and those are ignored, so no answer to a copy can pass for
    the next command's.

    The unit's image is checked whole (ImageChecker) before erase is sent: a damaged one fails
    the update with the unit untouched, rather than half way through with the unit erased.

    Once the update has ended, succeeded or failed, every further event is absorbed.
*/
class UpdateSession
{
public:
    /** Milliseconds on the caller's monotonic clock. */
    using TimeMs = juce::int64;

    static constexpr TimeMs noDeadline = std::numeric_limits<TimeMs>::max();

    enum CommandCode : juce::uint8
    {
        identify         = 1,
        erase            = 2,
        program          = 3,
        verify           = 4,
        startApplication = 5
    };

    /** How often a command is sent at most, and how long each send waits for its answer. */
    struct Attempts
    {
        int count = 0;
        int timeoutMs = 0;
    };

    /** The one table of attempts and time-outs. startApplication is sent once and awaits no
        answer: the update has succeeded once it is written. */
    static Attempts attemptsOf (juce::uint8 command) noexcept;

    /** How long the unit may take to be opened before the update fails. */
    static constexpr int unitWaitMs = 2000;

    enum class Phase
    {
        waitingForUnit,
        identifying,
        erasing,
        programming,
        starting,
        succeeded,
        failed
    };

    /** Why an update failed: the user is told, and the log says so too. */
    enum class FailureReason
    {
        none,
        noUnit,                 // none was listed during the whole wait, or it could not be opened
        severalUnits,           // more than one device with the unit's IDs is listed: none is updated
        unitInUse,              // another copy of the program is updating it
        noResponse,             // a command's attempts ran out, or the unit answered what was never asked
        unitGone,               // its reads failed: unplugged during the update
        noFirmwareForVersion,   // no image for the bootloader version it gave
        badImage                // the image cannot be sent as it is
    };

    struct Failure
    {
        FailureReason reason = FailureReason::none;
        juce::String bootloaderVersion;   // for noFirmwareForVersion, e.g. "4.2"
    };

    /** What an answer does. */
    enum class AnswerHandling
    {
        actOn,          // it answers the pending command: the attempts end and it is acted on by its code
        reportOnly,     // its statuses are set; it answers nothing that was asked, so the pending command's attempts go on
        ignore,         // a stale answer: nothing happens, and the pending command's attempts go on
        fail            // the update has failed
    };

    /** The one place that decides what an answer does, by the command that awaits an answer
        (identify also while it confirms a command sent more than once; 0 while none does)
        and the answer's code. */
    static AnswerHandling handlingOf (juce::uint8 pendingCommand, juce::uint8 answerCode) noexcept;

    struct Action
    {
        enum class Type
        {
            send,       // write frame (frameLength bytes, report ID first) as reports, then call frameWritten
            status,     // text
            progress,   // fraction, 0 to 1
            log,        // text
            end         // succeeded, or failure
        };

        Type type = Type::log;
        juce::String text;
        double fraction = 0.0;
        bool succeeded = false;
        Failure failure;

        /** The session's own buffer, valid until the next event. */
        const juce::uint8* frame = nullptr;
        size_t frameLength = 0;
    };

    /** Starts waiting for the unit at now. Log actions are made only when keepsLog is set,
        so a run without a log builds none of their texts. */
    UpdateSession (FirmwareCatalogue catalogue, TimeMs now, bool keepsLog);

    //==============================================================================
    /** The wait for the unit runs for unitWaitMs from now: whoever looks for the unit calls
        this as it starts looking, so that the time before that does not count. */
    void startWaitingForUnit (TimeMs now);

    /** The unit cannot be updated (several are listed, or another copy of the program has
        claimed it): the update fails for that reason. */
    void unitUnavailable (FailureReason reason, TimeMs now);

    /** The update is stopped before it ended (its window closed): the log's last line says
        so, in which phase and how far it got. Counts as an end. */
    void stopped (TimeMs now);

    /** The unit is open: identify goes out. */
    void unitOpened (TimeMs now);

    /** What one read from the unit returned: the session assembles its answers from these. */
    void bytesReceived (const juce::uint8* chunk, size_t length, TimeMs now);

    /** The last send action's frame has gone out, or a report of it failed, which ends the
        attempt there all the same. The attempt's time runs from here. */
    void frameWritten (TimeMs now);

    /** The unit can no longer be read (unplugged, or its handle has died), for the reason the
        reads gave. */
    void unitGone (const juce::String& readFailure, TimeMs now);

    /** Time has passed: re-sends and time-outs that are due happen now. */
    void advanceTo (TimeMs now);

    //==============================================================================
    /** Moves the actions made since the last call, in order, into actions (cleared first). */
    void takeActions (std::vector<Action>& actions);

    /** When the session must next be told the time; noDeadline while it waits for nothing
        but an event (a write in progress, or the update has ended). */
    TimeMs nextDeadline() const noexcept;

    Phase getPhase() const noexcept { return phase; }
    bool hasEnded() const noexcept { return phase == Phase::succeeded || phase == Phase::failed; }

    static juce::String nameOfCommand (juce::uint8 code);

private:
    struct PendingCommand
    {
        juce::uint8 code = 0;            // 0: no command awaits an answer
        const juce::uint8* frame = nullptr;
        juce::uint16 frameLength = 0;
        Attempts attempts;
        int sent = 0;
        TimeMs deadline = noDeadline;    // when it is sent again, or its last attempt has gone unanswered;
                                         // noDeadline while its write is not yet reported
    };

    enum class BuildResult
    {
        built,
        endOfImage,
        badImage
    };

    BuildResult issue (juce::uint8 code);
    BuildResult takeTwoRecords (juce::uint16& count);
    void startCommand (juce::uint8 code, const juce::uint8* frame, juce::uint16 frameLength);
    void sendPending();
    void answerReceived (const juce::uint8* content, size_t length);
    void identifyAnswered (juce::uint8 major, juce::uint8 minor);
    void eraseAnswered();
    void programAnswered();
    void confirmationAnswered();
    void verifyAnswered (juce::uint8 a, juce::uint8 b);
    void staleAnswerIgnored (juce::uint8 code);
    void unknownAnswerReceived (juce::uint8 code);
    void fail (Failure why);
    void end (bool succeeded, Failure why);
    void setStatus (const juce::String& text);
    void logEvent (const juce::String& text);
    void logOutcome (const juce::String& ending, bool withProgress, TimeMs now);
    juce::String describeAwaited() const;
    static juce::String describePhase (Phase phaseToName);
    static juce::String describeCode (juce::uint8 code);

    const FirmwareCatalogue firmwareCatalogue;
    const bool keepsLog;
    const TimeMs startedAt;

    Phase phase = Phase::waitingForUnit;
    TimeMs unitDeadline;
    TimeMs currentTime;
    PendingCommand pending;
    FrameCodec::ReceiveState receive;

    HexFileReader image;
    double progressFraction = -1.0;

    juce::uint8 payload[FrameCodec::payloadScratchSize] {};
    juce::uint8 outFrame[FrameCodec::outFrameSize] {};
    juce::uint16 outFrameLength = 0;

    /** The identify that confirms a command sent more than once, and the command built in
        outFrame that waits for its answer (0: none waits; pending is that identify otherwise). */
    juce::uint8 confirmFrame[16] {};
    juce::uint16 confirmFrameLength = 0;
    juce::uint8 heldCode = 0;

    /** Frames sent, and how many of them repeated a command: for the log. */
    int commandsSent = 0;
    int commandsResent = 0;

    std::vector<Action> actions;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateSession)
};
