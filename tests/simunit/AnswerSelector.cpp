#include "AnswerSelector.h"

#include <cstdlib>
#include <sstream>

namespace simunit
{

bool AnswerSelector::matches (uint64_t ordinal, uint8_t code) const
{
    return ordinal <= firstCommands
        || (everyKth != 0 && ordinal % everyKth == 0)
        || ordinals.count (ordinal) != 0
        || codes.count (code) != 0;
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
        char* end = nullptr;
        auto number = std::strtoull (numberText.c_str(), &end, 0);

        if (numberText.empty() || *end != '\0')
            return false;

        if (kind == "first")        firstCommands = number;
        else if (kind == "every")   everyKth = number;
        else if (kind == "cmd")     ordinals.insert (number);
        else if (kind == "code" && number < 256)  codes.insert ((uint8_t) number);
        else                        return false;
    }

    return true;
}

} // namespace simunit
