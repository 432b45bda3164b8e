#pragma once

#include "AnswerSelector.h"
#include "simunit_control.h"

#include <array>
#include <cstdint>
#include <map>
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
    uint8_t versionMajor = 4, versionMinor = 1;
    unsigned answerDelayMs = 0;
    std::map<uint8_t, unsigned> codeDelayMs;
    unsigned writeDelayMs = 0;
    uint8_t verifyA = 0, verifyB = 0;
    bool answerStart = false;
    bool unplugOnStart = false;
    int64_t silentAfterCommands = -1;
    int64_t unplugAfterCommands = -1;
    uint8_t wrongCode = 6;
    std::array<AnswerSelector, SIMUNIT_EFFECT_COUNT> effects;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> injectAfterCommand;
    std::string reportPath;

    unsigned getAnswerDelayMs (uint8_t code) const;

    /** Reads the TARROWIND_SIM_* variables (see README.md); complains on stderr about bad values. */
    void applyEnvironment();
};

} // namespace simunit
