#pragma once

#include "AnswerGate.h"
#include "AnswerSelector.h"
#include "simunit_control.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace simunit
{

/** How the simulated unit behaves; the defaults are a healthy unit with bootloader 4.1. */
struct UnitSettings
{
    bool present = true;
    uint64_t appearAfterEnumerations = 0;
    unsigned appearAfterMs = 0;
    bool secondUnit = false;                    // another unit with the same IDs, listed whenever this one is
    uint8_t versionMajor = 4, versionMinor = 1;
    unsigned answerDelayMs = 0;
    unsigned answerDelayMaxMs = 0;              // above answerDelayMs: each answer's delay is drawn between the two
    mutable std::mt19937 answerDelayRandom;     // seeded, so that a run can be repeated
    std::map<uint8_t, unsigned> codeDelayMs;
    std::map<uint64_t, unsigned> commandDelayMs;   // by command ordinal; wins over the others
    bool answersInOrder = false;                   // no answer is due before one sent earlier
    uint64_t stallAfterCommand = 0;                // with stallMs: the ordinal after which one read stalls
    unsigned stallMs = 0;
    unsigned writeDelayMs = 0;
    uint8_t verifyA = 0, verifyB = 0;
    bool answerStart = false;
    bool unplugOnStart = false;
    int64_t silentAfterCommands = -1;
    int64_t unplugAfterCommands = -1;
    uint8_t wrongCode = 6;
    std::set<uint64_t> lostWrites;
    std::array<AnswerSelector, SIMUNIT_EFFECT_COUNT> effects;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> injectAfterCommand;
    std::string reportPath;
    AnswerGate gate;
    std::string controlPath;    // the file a test steers the unit through (UnitControlFile)

    unsigned getAnswerDelayMs (uint8_t code) const;
    std::chrono::microseconds drawAnswerDelay (uint64_t ordinal, uint8_t code) const;

    /** Reads the TARROWIND_SIM_* variables (see README.md); complains on stderr about bad values. */
    void applyEnvironment();
};

} // namespace simunit
