#pragma once

#include <juce_core/juce_core.h>

/*  The bootloader's commands: how often each is sent and how long each send waits, and what
    an answer does, by the command that awaits one and the answer's code. The one table of
    both; the protocol asks it and decides nothing of its own about them.
*/
class CommandTable
{
public:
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

    /** startApplication is sent once and awaits no answer: the update has succeeded once it
        is written. */
    static Attempts attemptsOf (juce::uint8 command) noexcept;

    /** What an answer does. */
    enum class AnswerHandling
    {
        actOn,          // it answers the pending command: the attempts end and it is acted on by its code
        reportOnly,     // its statuses are set; it answers nothing that was asked, so the pending command's attempts go on
        ignore,         // a stale answer: nothing happens, and the pending command's attempts go on
        fail            // the update has failed
    };

    /** By the command that awaits an answer (identify also while it confirms a command sent
        more than once) and the answer's code. */
    static AnswerHandling handlingOf (juce::uint8 pendingCommand, juce::uint8 answerCode) noexcept;

    static juce::String nameOf (juce::uint8 command);

    /** A code as the log shows it, e.g. 0x07. */
    static juce::String describeCode (juce::uint8 code);

private:
    CommandTable() = delete;
};
