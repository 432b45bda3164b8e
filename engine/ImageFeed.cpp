#include "ImageFeed.h"

#include "CommandTable.h"

ImageChecker::Result ImageFeed::load (const FirmwareImage& firmware)
{
    jassert (firmware.data != nullptr);

    // Opening counts the lines and leaves the reader at the end; the records are read from the first.
    reader.openImage (firmware.data, firmware.size);
    const auto rewound = reader.rewind();
    jassert (rewound);
    juce::ignoreUnused (rewound);

    return ImageChecker::check (firmware.data, firmware.size);
}

double ImageFeed::fractionTaken() const noexcept
{
    return reader.totalLines > 0 ? (double) reader.linesRead / (double) reader.totalLines : 0.0;
}

ImageFeed::Next ImageFeed::nextProgramCommand (std::vector<juce::uint8>& frame)
{
    // Behind the code, with room for the CRC behind the records.
    const size_t capacity = sizeof (payload) - 3;
    payload[0] = CommandTable::program;

    const bool wasAtEnd = reader.isAtEnd();
    const auto first = reader.readRecord (payload + 1, capacity);

    // The normal end of the image, after at least one record; anything else (an empty
    // image, a line that is not a record) must not start the unit.
    if (first == 0)
        return wasAtEnd && reader.linesRead > 0 ? Next::endOfImage : Next::badImage;

    const bool atEndAfterFirst = reader.isAtEnd();
    const auto second = reader.readRecord (payload + 1 + first, capacity - first);

    if (second == 0 && ! atEndAfterFirst)
        return Next::badImage;

    // Records too long for the frame buffer: the image is not one this unit can take.
    return encode (payload, sizeof (payload), (juce::uint16) (1 + first + second), frame) ? Next::command : Next::badImage;
}

bool ImageFeed::encode (juce::uint8* payloadToSend, size_t capacity, juce::uint16 count, std::vector<juce::uint8>& frame)
{
    juce::uint8 encoded[FrameCodec::outFrameSize];
    juce::uint16 length = 0;

    if (! FrameCodec::encodeFrame (payloadToSend, capacity, count, encoded, sizeof (encoded), length))
        return false;

    frame.assign (encoded, encoded + length);
    return true;
}
