#include "CommandTable.h"

CommandTable::Attempts CommandTable::attemptsOf (juce::uint8 command) noexcept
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

CommandTable::AnswerHandling CommandTable::handlingOf (juce::uint8 pendingCommand, juce::uint8 answerCode) noexcept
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

juce::String CommandTable::nameOf (juce::uint8 command)
{
    switch (command)
    {
        case identify:         return "identify";
        case erase:            return "erase";
        case program:          return "program";
        case verify:           return "verify";
        case startApplication: return "startApplication";
        default:               break;
    }

    return "command " + juce::String (command);
}

juce::String CommandTable::describeCode (juce::uint8 code)
{
    return "0x" + juce::String::toHexString (code).paddedLeft ('0', 2);
}
