/*
 * Fills the settings from environment variables and works out how long an answer is delayed. The
 * parsers report success or failure to applyEnvironment and its helpers, which name a bad value or
 * list item on stderr and leave the setting as it was. The delay functions then choose between the
 * delays for a command, a code and the unit as a whole.
 */
#include "UnitSettings.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace simunit
{

namespace
{
    // A variable set to an empty string counts as not set, so callers only test for null.
    const char* variable (const char* name)
    {
        auto* value = std::getenv (name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    }

    void complain (const char* name, const char* value)
    {
        std::fprintf (stderr, "simulated unit: ignoring %s=%s\n", name, value);
    }

    // Base 0 accepts decimal, 0x hex and octal with a leading zero, so "010" gives 8. number is
    // overwritten even on failure, so callers pass a scratch variable.
    bool parseNumber (const std::string& text, int64_t& number)
    {
        char* end = nullptr;
        number = std::strtoll (text.c_str(), &end, 0);
        // The whole text must be used up: "12ms" fails. Empty text would pass the end test, hence
        // the separate check.
        return ! text.empty() && *end == '\0';
    }

    // Splits at the first separator, and both halves must be numbers: "5:" fails on its empty
    // second half.
    bool parsePair (const std::string& text, char separator, int64_t& first, int64_t& second)
    {
        auto split = text.find (separator);
        return split != std::string::npos
            && parseNumber (text.substr (0, split), first)
            && parseNumber (text.substr (split + 1), second);
    }

    // Takes two digits per byte, so "0401" gives 04 01. On failure bytes may already hold the
    // leading pairs ("04zz" leaves 04), so use it only after true.
    bool parseHex (const std::string& text, std::vector<uint8_t>& bytes)
    {
        if (text.empty() || text.size() % 2 != 0)
            return false;

        for (size_t i = 0; i < text.size(); i += 2)
        {
            char* end = nullptr;
            auto pair = text.substr (i, 2);
            auto value = std::strtoul (pair.c_str(), &end, 16);

            if (*end != '\0')
                return false;

            bytes.push_back ((uint8_t) value);
        }

        return true;
    }

    // With a bool target, 0 gives false and any other accepted number true.
    template <typename Target>
    void readNumber (const char* name, Target& target, int64_t minimum)
    {
        if (auto* value = variable (name))
        {
            int64_t number = 0;

            if (parseNumber (value, number) && number >= minimum)
                target = (Target) number;
            else
                complain (name, value);
        }
    }

    // Two bytes written "first<separator>second", such as a version "4.1".
    void readBytePair (const char* name, char separator, uint8_t& first, uint8_t& second)
    {
        if (auto* value = variable (name))
        {
            int64_t a = 0, b = 0;

            // Parsing into locals keeps both bytes unchanged when only one half is good, as in
            // "4.x".
            if (parsePair (value, separator, a, b))
            {
                first = (uint8_t) a;
                second = (uint8_t) b;
            }
            else
            {
                complain (name, value);
            }
        }
    }
}

// A delay set for the code replaces the general one, even when it is shorter or 0.
unsigned UnitSettings::getAnswerDelayMs (uint8_t code) const
{
    auto found = codeDelayMs.find (code);
    return found != codeDelayMs.end() ? found->second : answerDelayMs;
}

// The command's own delay wins, then the code's, then the range, then the fixed delay. Although
// const, a draw from the range advances the shared random generator, so repeatable delays need the
// same order of calls, and concurrent calls need a lock outside.
std::chrono::microseconds UnitSettings::drawAnswerDelay (uint64_t ordinal, uint8_t code) const
{
    auto forCommand = commandDelayMs.find (ordinal);

    if (forCommand != commandDelayMs.end())
        return std::chrono::milliseconds (forCommand->second);

    // A range gives answers anywhere within a millisecond, as a real unit's are, not on
    // the host's 1 ms steps.
    if (answerDelayMaxMs > answerDelayMs && codeDelayMs.find (code) == codeDelayMs.end())
    {
        // Both bounds are inclusive: 2 and 5 ms draw from 2000 to 5000 microseconds.
        std::uniform_int_distribution<long long> microseconds (1000LL * answerDelayMs, 1000LL * answerDelayMaxMs);
        return std::chrono::microseconds (microseconds (answerDelayRandom));
    }

    return std::chrono::milliseconds (getAnswerDelayMs (code));
}

void UnitSettings::applyEnvironment()
{
    int64_t absent = 0;
    // The variable is the inverse of the setting. When it is unset or refused, absent stays 0 and
    // present becomes true, whatever it was before.
    readNumber ("TARROWIND_SIM_ABSENT", absent, 0);
    present = absent == 0;

    readNumber ("TARROWIND_SIM_APPEAR_AFTER_ENUMS", appearAfterEnumerations, 0);
    readNumber ("TARROWIND_SIM_APPEAR_AFTER_MS", appearAfterMs, 0);
    readNumber ("TARROWIND_SIM_SECOND_UNIT", secondUnit, 0);
    readNumber ("TARROWIND_SIM_DELAY_MS", answerDelayMs, 0);
    readNumber ("TARROWIND_SIM_WRITE_DELAY_MS", writeDelayMs, 0);
    // -1 is accepted here and for the unplug count, as a negative count means never.
    readNumber ("TARROWIND_SIM_SILENT_AFTER", silentAfterCommands, -1);
    readNumber ("TARROWIND_SIM_UNPLUG_AFTER", unplugAfterCommands, -1);
    readNumber ("TARROWIND_SIM_WRONG_CODE_VALUE", wrongCode, 0);
    readNumber ("TARROWIND_SIM_ANSWER_START", answerStart, 0);
    readNumber ("TARROWIND_SIM_UNPLUG_ON_START", unplugOnStart, 0);
    readNumber ("TARROWIND_SIM_IN_ORDER", answersInOrder, 0);

    readBytePair ("TARROWIND_SIM_VERSION", '.', versionMajor, versionMinor);
    readBytePair ("TARROWIND_SIM_VERIFY", ',', verifyA, verifyB);

    // "1:50,3:200" delays code 1 by 50 ms and code 3 by 200 ms. Items stand alone: a bad one is
    // reported and the rest still apply, and a repeated code keeps its last delay.
    if (auto* value = variable ("TARROWIND_SIM_CODE_DELAY"))
    {
        std::stringstream items (value);
        std::string item;

        while (std::getline (items, item, ','))
        {
            int64_t code = 0, ms = 0;

            // The range is checked before the cast, which would otherwise turn code 256 into 0.
            if (parsePair (item, ':', code, ms) && code >= 0 && code < 256 && ms >= 0)
                codeDelayMs[(uint8_t) code] = (unsigned) ms;
            else
                complain ("TARROWIND_SIM_CODE_DELAY", item.c_str());
        }
    }

    if (auto* value = variable ("TARROWIND_SIM_COMMAND_DELAY"))
    {
        std::stringstream items (value);
        std::string item;

        while (std::getline (items, item, ','))
        {
            int64_t ordinal = 0, ms = 0;

            // Ordinals count from 1, so 0 could match no command and is refused.
            if (parsePair (item, ':', ordinal, ms) && ordinal > 0 && ms >= 0)
                commandDelayMs[(uint64_t) ordinal] = (unsigned) ms;
            else
                complain ("TARROWIND_SIM_COMMAND_DELAY", item.c_str());
        }
    }

    // The order must follow simunit_effect, because one index serves both arrays: name 3 fills
    // effects[SIMUNIT_WRONG_CODE].
    const char* effectNames[SIMUNIT_EFFECT_COUNT] = { "TARROWIND_SIM_LOSE", "TARROWIND_SIM_CORRUPT",
                                                      "TARROWIND_SIM_REPEAT", "TARROWIND_SIM_WRONG_CODE",
                                                      "TARROWIND_SIM_LOSE_COMMAND" };

    for (int i = 0; i < SIMUNIT_EFFECT_COUNT; ++i)
    {
        if (auto* value = variable (effectNames[i]))
        {
            AnswerSelector selector;

            // A selector that parses replaces the whole previous selection for that effect.
            if (selector.parse (value))
                effects[(size_t) i] = selector;
            else
                complain (effectNames[i], value);
        }
    }

    // Items are separated by semicolons: "2:0401;5:06" adds payload 04 01 for command 2 and 06 for
    // command 5. The list keeps duplicates, so one ordinal can have several payloads, in the order
    // given.
    if (auto* value = variable ("TARROWIND_SIM_INJECT"))
    {
        std::stringstream items (value);
        std::string item;

        while (std::getline (items, item, ';'))
        {
            auto colon = item.find (':');
            int64_t ordinal = 0;
            std::vector<uint8_t> payload;

            if (colon != std::string::npos && parseNumber (item.substr (0, colon), ordinal) && ordinal > 0
                 && parseHex (item.substr (colon + 1), payload))
                injectAfterCommand.emplace_back ((uint64_t) ordinal, payload);
            else
                complain ("TARROWIND_SIM_INJECT", item.c_str());
        }
    }

    // Only the path is stored; nothing is opened or checked here.
    if (auto* value = variable ("TARROWIND_SIM_REPORT"))
        reportPath = value;

    if (auto* value = variable ("TARROWIND_SIM_GATE"))
    {
        AnswerGate parsed;

        // Parsed into a separate gate, so a bad value cannot leave the current one half changed.
        if (parsed.parse (value))
            gate = parsed;
        else
            complain ("TARROWIND_SIM_GATE", value);
    }

    if (auto* value = variable ("TARROWIND_SIM_CONTROL"))
        controlPath = value;
}

} // namespace simunit
