#pragma once

#include <cstddef>
#include <cstdint>

/*  The fuzzer's bytes, taken from the front. Past the end every byte reads as 0, so a
    harness never has to check for the end before it takes a parameter.
*/
class FuzzInput
{
public:
    FuzzInput (const uint8_t* bytes, size_t size) noexcept : data (bytes), remaining (size) {}

    bool isEmpty() const noexcept           { return remaining == 0; }
    size_t bytesLeft() const noexcept       { return remaining; }

    uint8_t next() noexcept
    {
        if (remaining == 0)
            return 0;

        --remaining;
        return *data++;
    }

    /** Up to wanted bytes, in place; count says how many there were. */
    const uint8_t* take (size_t wanted, size_t& count) noexcept
    {
        count = wanted < remaining ? wanted : remaining;
        const auto* start = data;
        data += count;
        remaining -= count;
        return start;
    }

private:
    const uint8_t* data;
    size_t remaining;
};
