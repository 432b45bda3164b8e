/*
 * Tests a command against independent criteria filled in from a comma-separated text. parse writes
 * to the fields as it goes, and matches takes a hit on any one of them as enough, so with ordinals
 * counted from 1 a selector left at its defaults picks nothing.
 */
#include "AnswerSelector.h"

#include <cstdlib>
#include <sstream>

namespace simunit
{

bool AnswerSelector::matches (uint64_t ordinal, uint8_t code, uint64_t occurrence) const
{
    // With firstCommands 3 and everyKth 5, the ordinals 1, 2, 3, 5 and 10 match. The zero test
    // must come before the modulo, which would otherwise divide by zero.
    return ordinal <= firstCommands
        || (everyKth != 0 && ordinal % everyKth == 0)
        || ordinals.count (ordinal) != 0
        || codes.count (code) != 0
        || codeOccurrences.count ({ code, occurrence }) != 0;
}

bool AnswerSelector::parse (const std::string& text)
{
    std::stringstream items (text);
    std::string item;

    while (std::getline (items, item, ','))
    {
        auto colon = item.find (':');

        if (colon == std::string::npos)
            return false;

        auto kind = item.substr (0, colon);
        auto numberText = item.substr (colon + 1);
        auto secondColon = numberText.find (':');

        if (kind == "code" && secondColon != std::string::npos)
        {
            // code:C:N, the N-th command with code C
            char* codeEnd = nullptr;
            char* occurrenceEnd = nullptr;
            const auto codeText = numberText.substr (0, secondColon);
            const auto occurrenceText = numberText.substr (secondColon + 1);
            const auto code = std::strtoull (codeText.c_str(), &codeEnd, 0);
            const auto occurrence = std::strtoull (occurrenceText.c_str(), &occurrenceEnd, 0);

            if (codeText.empty() || occurrenceText.empty() || *codeEnd != '\0' || *occurrenceEnd != '\0' || code > 255 || occurrence == 0)
                return false;

            // The pair is compared exactly: code:3:40 picks the 40th command with code 3 and not
            // the 41st.
            codeOccurrences.insert ({ (uint8_t) code, occurrence });
            continue;
        }

        char* end = nullptr;
        auto number = std::strtoull (numberText.c_str(), &end, 0);

        if (numberText.empty() || *end != '\0')
            return false;

        // A second "first" or "every" replaces the earlier number, while "cmd" and "code"
        // accumulate. Items taken before a rejected one stay in force.
        if (kind == "first")        firstCommands = number;
        else if (kind == "every")   everyKth = number;
        else if (kind == "cmd")     ordinals.insert (number);
        else if (kind == "code" && number < 256)  codes.insert ((uint8_t) number);
        else                        return false;
    }

    return true;
}

} // namespace simunit
