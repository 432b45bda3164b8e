/*
 * Keeps an ordered list of points and a cursor into it, and shuts when a command matches the point
 * under the cursor. A command goes first to isRepeatToAbsorb and, if it is acted on, to shutsAt,
 * which stores its payload as the held command. Opening the gate leaves that payload in place; a
 * different command, the reading of the answer or forgetHeld clears it.
 */
#include "AnswerGate.h"

#include <cstdlib>
#include <sstream>

namespace simunit
{

void AnswerGate::addPoint (Point point)
{
    points.push_back (point);
}

bool AnswerGate::parse (const std::string& text)
{
    return parseInto (text, points.end());
}

bool AnswerGate::parseAsNext (const std::string& text)
{
    // Points before nextPoint are used up, so while the gate is shut the new ones land right after
    // the one that shut it.
    return parseInto (text, points.begin() + (std::ptrdiff_t) nextPoint);
}

bool AnswerGate::parseInto (const std::string& text, std::vector<Point>::iterator position)
{
    std::vector<Point> parsed;
    std::stringstream items (text);
    std::string item;

    while (std::getline (items, item, ','))
    {
        std::vector<uint64_t> numbers;
        std::stringstream fields (item);
        std::string kind, field;
        std::getline (fields, kind, ':');

        while (std::getline (fields, field, ':'))
        {
            char* end = nullptr;
            // Base 0 takes decimal, 0x hex and leading-0 octal, so 010 is 8.
            numbers.push_back (std::strtoull (field.c_str(), &end, 0));

            if (field.empty() || *end != '\0')
                return false;
        }

        Point point;

        if (kind == "ordinal" && numbers.size() == 1 && numbers[0] > 0)
        {
            point.ordinal = numbers[0];
        }
        else if (kind == "code" && (numbers.size() == 1 || numbers.size() == 2) && numbers[0] < 256)
        {
            point.code = (uint8_t) numbers[0];
            point.occurrence = numbers.size() == 2 ? numbers[1] : 1;

            if (point.occurrence == 0)
                return false;
        }
        else
        {
            return false;
        }

        parsed.push_back (point);
    }

    // Reached only when the whole text parsed, so a bad item leaves the points untouched.
    points.insert (position, parsed.begin(), parsed.end());
    return ! parsed.empty();
}

bool AnswerGate::isRepeatToAbsorb (const std::vector<uint8_t>& payload)
{
    if (heldCommand.empty())
        return false;

    if (payload == heldCommand)
        return true;

    heldCommand.clear();   // the host has moved on
    return false;
}

bool AnswerGate::shutsAt (uint64_t ordinal, uint8_t code, uint64_t codeCount, const std::vector<uint8_t>& payload)
{
    if (shut || nextPoint >= points.size())
        return false;

    const auto& point = points[nextPoint];
    const auto reached = point.ordinal != 0 ? ordinal == point.ordinal
                                            : code == point.code && codeCount == point.occurrence;

    if (! reached)
        return false;

    ++nextPoint;
    shut = true;
    heldCommand = payload;
    return true;
}

void AnswerGate::open()
{
    // heldCommand stays, so a re-send that arrives between the opening and the reading of the
    // answer is still absorbed.
    shut = false;
}

void AnswerGate::heldAnswerRead()
{
    if (! shut)
        heldCommand.clear();
}

void AnswerGate::forgetHeld()
{
    shut = false;
    heldCommand.clear();
}

} // namespace simunit
