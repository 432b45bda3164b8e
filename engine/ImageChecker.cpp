#include "ImageChecker.h"

#include "FrameCodec.h"
#include "CommandTable.h"

namespace
{
    constexpr juce::uint8 endOfFileType = 0x01;

    // Byte count, offset (two bytes), type and checksum.
    constexpr size_t recordOverhead = 5;
    constexpr size_t longestRecord = 255 + recordOverhead;

    juce::String hexByte (int value)
    {
        return juce::String::toHexString (value & 0xff).paddedLeft ('0', 2);
    }

    // Each byte's value as a hexadecimal digit, or -1: a table, since every byte of the image
    // is looked up (a call per byte took most of the check's time).
    struct HexDigits
    {
        constexpr HexDigits()
        {
            for (int c = 0; c < 256; ++c)
                values[c] = (c >= '0' && c <= '9') ? (juce::int8) (c - '0')
                          : (c >= 'a' && c <= 'f') ? (juce::int8) (c - 'a' + 10)
                          : (c >= 'A' && c <= 'F') ? (juce::int8) (c - 'A' + 10)
                          : (juce::int8) -1;
        }

        juce::int8 values[256] {};
    };

    constexpr HexDigits hexDigits;

    int hexValue (juce::uint8 c) noexcept
    {
        return hexDigits.values[c];
    }

    // What is wrong with one line as a record, or nothing; its bytes go to record, which has
    // room for the longest record. One pass over the digits: every byte of the image goes
    // through here.
    juce::String readRecord (const juce::uint8* text, size_t length, juce::uint8* record, size_t& recordLength)
    {
        if (length == 0)
            return "blank line";

        if (text[0] != ':')
            return "does not begin with ':'";

        const auto pairs = (length - 1) / 2;
        int sum = 0;

        for (size_t k = 0; k < pairs; ++k)
        {
            const auto high = hexValue (text[1 + 2 * k]);
            const auto low = hexValue (text[2 + 2 * k]);

            if (high < 0 || low < 0)
                return "character " + juce::String ((juce::int64) (high < 0 ? 2 + 2 * k : 3 + 2 * k)) + " is not a hexadecimal digit";

            const auto value = (juce::uint8) (high * 16 + low);
            sum += value;

            // A longer line's byte count cannot agree with it: the rest is only looked at.
            if (k < longestRecord)
                record[k] = value;
        }

        if ((length - 1) % 2 != 0)
            return hexValue (text[length - 1]) < 0 ? "character " + juce::String ((juce::int64) length) + " is not a hexadecimal digit"
                                                   : juce::String ("odd number of hexadecimal digits");

        if (pairs < recordOverhead)
            return "too short for a record: " + juce::String ((juce::int64) pairs) + " bytes";

        if ((size_t) record[0] != pairs - recordOverhead)
            return "byte count " + juce::String ((int) record[0]) + " does not match its "
                 + juce::String ((juce::int64) (pairs - recordOverhead)) + " data bytes";

        recordLength = pairs;

        if ((sum & 0xff) != 0)
        {
            const auto checksum = record[pairs - 1];
            return "checksum " + hexByte (checksum) + " is wrong, expected " + hexByte (checksum - sum);
        }

        return {};
    }
}

ImageChecker::Result ImageChecker::check (const void* imageData, size_t imageSize)
{
    const auto* const text = static_cast<const juce::uint8*> (imageData);
    jassert (text != nullptr || imageSize == 0);

    if (imageSize == 0)
        return { 1, "the image is empty" };

    // The program command being filled, as the session builds it: its code, then its records.
    static_assert (FrameCodec::payloadScratchSize > 1 + 2 * longestRecord, "two records of any length fit behind the code");
    juce::uint8 payload[FrameCodec::payloadScratchSize];
    juce::uint8 frame[FrameCodec::outFrameSize];
    payload[0] = CommandTable::program;
    size_t payloadCount = 1;

    size_t position = 0;
    int line = 0;
    bool lastWasEndOfFile = false;

    while (position < imageSize)
    {
        ++line;
        const auto start = position;

        while (position < imageSize && text[position] != '\n' && text[position] != '\r')
            ++position;

        const auto length = position - start;

        if (position < imageSize)
        {
            const bool carriageReturn = text[position] == '\r';
            ++position;

            if (carriageReturn && position < imageSize && text[position] == '\n')
                ++position;
        }

        const bool isLastLine = position >= imageSize;
        size_t recordLength = 0;
        const auto problem = readRecord (text + start, length, payload + payloadCount, recordLength);

        if (problem.isNotEmpty())
            return { line, problem };

        lastWasEndOfFile = payload[payloadCount + 3] == endOfFileType;

        if (lastWasEndOfFile && ! isLastLine)
            return { line, "end-of-file record before the last line" };

        payloadCount += recordLength;

        // Two records to a command, the last record alone if it is left over.
        if (line % 2 == 0 || isLastLine)
        {
            juce::uint16 frameLength = 0;

            if (! FrameCodec::encodeFrame (payload, sizeof (payload), (juce::uint16) payloadCount, frame, sizeof (frame), frameLength))
            {
                const auto firstLine = line % 2 == 0 ? line - 1 : line;
                const auto lines = firstLine == line ? "line " + juce::String (line)
                                                     : "lines " + juce::String (firstLine) + " and " + juce::String (line);
                return { firstLine, "the program command of " + lines + " does not fit the frame buffer" };
            }

            payloadCount = 1;
        }
    }

    if (! lastWasEndOfFile)
        return { line, "the last line is not the end-of-file record" };

    return {};
}
