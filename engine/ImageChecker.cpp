#include "ImageChecker.h"

#include "FrameCodec.h"
#include "UpdateSession.h"

namespace
{
    constexpr juce::uint8 endOfFileType = 0x01;

    // Byte count, offset (two bytes), type and checksum.
    constexpr size_t recordOverhead = 5;

    juce::String hexByte (int value)
    {
        return juce::String::toHexString (value & 0xff).paddedLeft ('0', 2);
    }

    int hexValue (juce::uint8 c) noexcept
    {
        return juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) c);
    }

    // What is wrong with one line as a record, or nothing; its bytes go to record.
    juce::String readRecord (const juce::uint8* text, size_t length, juce::uint8* record, size_t& recordLength)
    {
        if (length == 0)
            return "blank line";

        if (text[0] != ':')
            return "does not begin with ':'";

        for (size_t i = 1; i < length; ++i)
            if (hexValue (text[i]) < 0)
                return "character " + juce::String ((juce::int64) i + 1) + " is not a hexadecimal digit";

        const auto digits = length - 1;

        if (digits % 2 != 0)
            return "odd number of hexadecimal digits";

        const auto count = digits / 2;

        if (count < recordOverhead)
            return "too short for a record: " + juce::String ((juce::int64) count) + " bytes";

        // Checked before the record is decoded, so that no more than 255 data bytes ever are.
        const auto byteCount = (size_t) (hexValue (text[1]) * 16 + hexValue (text[2]));

        if (byteCount != count - recordOverhead)
            return "byte count " + juce::String ((int) byteCount) + " does not match its "
                 + juce::String ((juce::int64) (count - recordOverhead)) + " data bytes";

        int sum = 0;

        for (size_t k = 0; k < count; ++k)
        {
            record[k] = (juce::uint8) (hexValue (text[1 + 2 * k]) * 16 + hexValue (text[2 + 2 * k]));
            sum += record[k];
        }

        recordLength = count;

        if ((sum & 0xff) != 0)
        {
            const auto checksum = record[count - 1];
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
    juce::uint8 payload[FrameCodec::payloadScratchSize];
    juce::uint8 frame[FrameCodec::outFrameSize];
    payload[0] = UpdateSession::program;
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
