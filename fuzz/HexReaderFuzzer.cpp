/*  The firmware image reader, fed arbitrary images.

    Input: one byte choosing the capacity of the destination, then the image's bytes.
    Every line is checked against an independent reading of the same bytes: where lines
    end, which lines are records, what bytes a record holds and what is counted.
*/
#include "FuzzCheck.h"
#include "FuzzTarget.h"
#include "HexFileReader.h"
#include "ImageText.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace
{
    using ImageText::Bytes;
    using ImageText::hexValue;

    struct ExpectedRecord
    {
        Bytes bytes;            // what readRecord returns and writes
        bool counted = false;   // whether linesRead goes up
    };

    // What readRecord must make of a line of one-byte characters. A line with bytes from
    // 0x80 up is text of JUCE's reading (a stray byte may read as ':' or a digit), where
    // only the weaker checks below apply.
    std::optional<ExpectedRecord> expectedRecord (const Bytes& line, size_t capacity)
    {
        if (std::any_of (line.begin(), line.end(), [] (juce::uint8 c) { return c >= 0x80; }))
            return std::nullopt;

        if (line.empty() || line[0] != ':')
            return ExpectedRecord {};

        const size_t pairs = (line.size() - 1) / 2;

        if (pairs > capacity)
            return ExpectedRecord {};

        ExpectedRecord record;

        for (size_t k = 0; k < pairs; ++k)
        {
            const auto high = hexValue (line[1 + 2 * k]);
            const auto low = hexValue (line[2 + 2 * k]);

            if (high < 0 || low < 0)
                return ExpectedRecord {};

            record.bytes.push_back ((juce::uint8) (high * 16 + low));
        }

        record.counted = true;
        return record;
    }

    constexpr juce::uint8 untouched = 0x5a;
    constexpr size_t guardSize = 32;

    struct Destination
    {
        explicit Destination (size_t capacityToUse) : capacity (capacityToUse), bytes (capacityToUse + guardSize, untouched) {}

        juce::uint16 read (HexFileReader& reader)
        {
            const auto count = reader.readRecord (bytes.data(), capacity);

            FUZZ_CHECK (count <= capacity, "more bytes than the destination holds");

            for (size_t i = capacity; i < bytes.size(); ++i)
                FUZZ_CHECK (bytes[i] == untouched, "the reader wrote past its capacity");

            return count;
        }

        const size_t capacity;
        Bytes bytes;
    };

    // Reads every line of an open image once, from the first, checking each; returns what it read.
    std::vector<Bytes> readAllLines (HexFileReader& reader, const std::vector<Bytes>& lines, Destination& destination)
    {
        FUZZ_CHECK (reader.rewind() && reader.linesRead == 0, "rewind did not go back to the first line");

        std::vector<Bytes> records;
        int counted = 0;

        for (const auto& line : lines)
        {
            FUZZ_CHECK (! reader.isAtEnd(), "the reader ended before the last line");

            const auto before = reader.linesRead;
            const auto count = destination.read (reader);
            const Bytes got (destination.bytes.begin(), destination.bytes.begin() + count);
            const bool wasCounted = reader.linesRead == before + 1;
            FUZZ_CHECK (wasCounted || reader.linesRead == before, "linesRead moved by more than one");

            if (const auto expected = expectedRecord (line, destination.capacity))
            {
                FUZZ_CHECK (got == expected->bytes, "a record's bytes differ from its line's digit pairs");
                FUZZ_CHECK (wasCounted == expected->counted, "a line was counted that is no record, or the other way round");
            }
            else
            {
                FUZZ_CHECK (count == 0 || wasCounted, "bytes from a line that was not counted");
            }

            counted += wasCounted ? 1 : 0;
            records.push_back (got);
        }

        FUZZ_CHECK (reader.isAtEnd(), "lines left after the last one");
        FUZZ_CHECK (destination.read (reader) == 0 && reader.linesRead == counted, "a record after the end of the data");
        return records;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const size_t capacity = size > 0 ? 1 + data[0] % 64 : 64;
    const auto* image = size > 0 ? data + 1 : data;
    const auto imageSize = size > 0 ? size - 1 : 0;

    HexFileReader reader;
    Destination destination (capacity);

    FUZZ_CHECK (! reader.rewind(), "rewind without an image");
    FUZZ_CHECK (destination.read (reader) == 0 && reader.linesRead == 0, "a record without an image");

    const auto lines = ImageText::splitLines (image, imageSize);

    // The image is read in place: a copy would hide reads past its end from ASan.
    FUZZ_CHECK (reader.openImage (image, imageSize), "openImage failed");
    FUZZ_CHECK (reader.totalLines == (int) lines.size(), "totalLines differs from the number of lines");
    FUZZ_CHECK (destination.read (reader) == 0, "a record right after opening");

    const auto firstPass = readAllLines (reader, lines, destination);
    const auto countedInFirstPass = reader.linesRead;

    // Opening again counts afresh and leaves linesRead until the next rewind.
    FUZZ_CHECK (reader.openImage (image, imageSize) && reader.totalLines == (int) lines.size(), "a second count differs");
    FUZZ_CHECK (reader.linesRead == countedInFirstPass, "openImage changed linesRead");

    FUZZ_CHECK (readAllLines (reader, lines, destination) == firstPass, "a second pass read other records");
    return 0;
}
