/*
 * Turns Intel HEX text held in memory into record bytes, one line per call. openImage walks the
 * stream to its end to count the lines, so rewind must come before the first readRecord. The
 * stream keeps no copy, so the image data must outlive it.
 */
#include "HexFileReader.h"

bool HexFileReader::openImage (const void* imageData, size_t imageSize)
{
    stream.reset();
    stream = std::make_unique<juce::MemoryInputStream> (imageData, imageSize, false);
    totalLines = 0;

    while (! stream->isExhausted())
    {
        stream->readNextLine();
        ++totalLines;
    }

    return true;
}

bool HexFileReader::rewind()
{
    if (stream == nullptr)
        return false;

    linesRead = 0;
    stream->setPosition (0);
    return true;
}

bool HexFileReader::isAtEnd() const noexcept
{
    return stream == nullptr || stream->isExhausted();
}

juce::uint16 HexFileReader::readRecord (juce::uint8* destination, size_t capacity)
{
    if (isAtEnd())
        return 0;

    currentLine = stream->readNextLine();

    if (! currentLine.startsWithChar (':'))
        return 0;

    // Two digits make a byte: ":00000001FF" has 11 characters, so 5 pairs.
    const auto pairs = (size_t) (currentLine.length() - 1) / 2;

    if (pairs > capacity)
        return 0;

    auto text = currentLine.getCharPointer();
    ++text; // the ':'

    for (size_t k = 0; k < pairs; ++k)
    {
        const auto high = juce::CharacterFunctions::getHexDigitValue (text.getAndAdvance());
        const auto low  = juce::CharacterFunctions::getHexDigitValue (text.getAndAdvance());

        // Earlier pairs are already in destination by now, so the caller must go by the 0
        // returned.
        if (high < 0 || low < 0)
            return 0;

        destination[k] = (juce::uint8) ((high << 4) | low);
    }

    ++linesRead;
    return (juce::uint16) pairs;
}
