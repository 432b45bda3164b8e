#pragma once

#include <juce_core/juce_core.h>

/*  Reads the records of an embedded Intel HEX firmware image, one line at a time,
    reading the compiled-in bytes in place.
*/
class HexFileReader
{
public:
    HexFileReader() = default;

    /** Replaces any open image and counts its lines into totalLines; the position is
        then at the end of the data. Always returns true. */
    bool openImage (const void* imageData, size_t imageSize);

    /** Goes back to the first line and sets linesRead to 0. False when no image is open. */
    bool rewind();

    /** Converts the next line into the record's bytes (count, address, type, data,
        checksum) and returns how many it wrote. Returns 0 at the end of the data, and for
        a line that is not a record: one that does not begin with ':', one holding a pair of
        characters that are not both hexadecimal digits, and one with more digit pairs than
        the destination's capacity. Such a line is consumed but not counted in linesRead. */
    juce::uint16 readRecord (juce::uint8* destination, size_t capacity);

    /** True when no image is open or every line has been taken. */
    bool isAtEnd() const noexcept;

    int totalLines = 0;
    int linesRead = 0;

    /** The text of the last line taken by readRecord. */
    juce::String currentLine;

private:
    std::unique_ptr<juce::MemoryInputStream> stream;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HexFileReader)
};
