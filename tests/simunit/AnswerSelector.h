#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <string>

namespace simunit
{

/** Chooses the commands whose answers an effect (lose, corrupt, repeat, wrong code)
    applies to, by command ordinal or by command code. The parts add up.
*/
struct AnswerSelector
{
    uint64_t firstCommands = 0;     // ordinals 1..firstCommands
    uint64_t everyKth = 0;          // ordinals k, 2k, ...; 0 = off
    std::set<uint64_t> ordinals;
    std::set<uint8_t> codes;
    std::set<std::pair<uint8_t, uint64_t>> codeOccurrences;   // the n-th command with a code

    /** occurrence: how many commands with this code the unit has received, this one included. */
    bool matches (uint64_t ordinal, uint8_t code, uint64_t occurrence) const;

    /** Adds the parts of a text like "first:3,every:5,cmd:7,code:2,code:3:40"; false if it is not understood. */
    bool parse (const std::string& text);
};

} // namespace simunit
