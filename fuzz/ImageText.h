#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/*  An image's text read independently of the reader under test: where its lines end, and
    which of them are records.
*/
namespace ImageText
{
    using Bytes = std::vector<juce::uint8>;

    /** A line ends at LF, at CR (with an LF right after it), at a zero byte, or at the end of the data. */
    inline std::vector<Bytes> splitLines (const juce::uint8* data, size_t size)
    {
        std::vector<Bytes> lines;
        size_t position = 0;

        while (position < size)
        {
            const auto start = position;

            while (position < size && data[position] != '\n' && data[position] != '\r' && data[position] != 0)
                ++position;

            lines.emplace_back (data + start, data + position);

            if (position < size)
            {
                const bool carriageReturn = data[position] == '\r';
                ++position;

                if (carriageReturn && position < size && data[position] == '\n')
                    ++position;
            }
        }

        return lines;
    }

    inline int hexValue (juce::uint8 c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    /** The bytes of a line of one-byte characters that is a record: ':' and at least one
        pair of hex digits (a last odd character is ignored). Nothing for any other line. */
    inline std::optional<Bytes> recordBytes (const Bytes& line)
    {
        if (line.size() < 3 || line[0] != ':')
            return std::nullopt;

        Bytes bytes;

        for (size_t k = 0; k < (line.size() - 1) / 2; ++k)
        {
            const auto high = hexValue (line[1 + 2 * k]), low = hexValue (line[2 + 2 * k]);

            if (high < 0 || low < 0)
                return std::nullopt;

            bytes.push_back ((juce::uint8) (high * 16 + low));
        }

        return bytes;
    }
}
