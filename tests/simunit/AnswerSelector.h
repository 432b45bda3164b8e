#pragma once

#include <cstdint>
#include <set>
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

    bool matches (uint64_t ordinal, uint8_t code) const;

    /** Adds the parts of a text like "first:3,every:5,cmd:7,code:2"; false if it is not understood. */
    bool parse (const std::string& text);
};

} // namespace simunit
