#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simunit
{

/** Decides which of the unit's answers wait at the gate, so that a test can look at a
    state the program passes through (a status, the progress, a lock held while
    programming) for as long as it needs, and then let the update go on.

    The gate has points, reached in turn: the command with a given ordinal, or the n-th
    command with a given code. At a point the gate shuts: the answer to that command and
    everything the unit sends after it wait, in order, until the gate is opened. A point
    whose command went by before the point before it was opened is never reached.

    From the command the gate shuts at until the host sends another one, or has read the held
    answer after the gate opened, the same command sent again is taken as the re-send it is
    and not answered a second time: the unit answers it once, when the gate opens, so that a
    hold that outlasts the host's time-out stays one answer. Once the host has its answer,
    the same command is a new one (a host may send identify again to confirm).
*/
class AnswerGate
{
public:
    struct Point
    {
        uint64_t ordinal = 0;       // the command with this ordinal; 0: by code
        uint8_t code = 0;
        uint64_t occurrence = 1;    // ... the occurrence-th command with this code since the reset
    };

    void addPoint (Point point);

    /** Adds the points of a text like "code:1,code:3:1800,ordinal:40" after those there
        are; false, adding none, if it is not understood. */
    bool parse (const std::string& text);

    /** The same, but the points come next, ahead of those still to come. */
    bool parseAsNext (const std::string& text);

    /** For each command the unit takes: true if it is a repeat of the held command, to be
        counted and not acted on. */
    bool isRepeatToAbsorb (const std::vector<uint8_t>& payload);

    /** For each command acted on: true if the gate shuts at it. codeCount is the number of
        commands with its code so far, this one included. */
    bool shutsAt (uint64_t ordinal, uint8_t code, uint64_t codeCount, const std::vector<uint8_t>& payload);

    void open();
    /** The host has read the held command's answer: the same command is a new one now. */
    void heldAnswerRead();
    /** Open, and no command held any more: after the unit was unplugged. */
    void forgetHeld();
    bool isShut() const         { return shut; }

private:
    bool parseInto (const std::string& text, std::vector<Point>::iterator position);

    std::vector<Point> points;
    size_t nextPoint = 0;
    bool shut = false;
    std::vector<uint8_t> heldCommand;   // empty once the host has moved on
};

} // namespace simunit
