#pragma once

#include <juce_core/juce_core.h>

#include "FirmwareImages.h"
#include "FrameCodec.h"
#include "HexFileReader.h"
#include "ImageChecker.h"

#include <vector>

/*  The firmware image as the unit takes it: checked whole before anything is erased, then
    read two records per program command, in file order, each command a frame ready to
    send. It knows how far the image has got.
*/
class ImageFeed
{
public:
    ImageFeed() = default;

    /** Opens the image from its first line and checks it whole. */
    ImageChecker::Result load (const FirmwareImage& firmware);

    int getTotalLines() const noexcept { return reader.totalLines; }

    /** Two records go in each program command. */
    int getProgramCommands() const noexcept { return (reader.totalLines + 1) / 2; }

    /** The fraction of the image's lines taken into commands so far, 0 to 1. */
    double fractionTaken() const noexcept;

    enum class Next
    {
        command,      // frame holds the next program command
        endOfImage,   // every record has been taken
        badImage      // a line is no record, or the command does not fit a frame
    };

    /** Builds the next program command into frame (report ID first). */
    Next nextProgramCommand (std::vector<juce::uint8>& frame);

    /** Encodes a payload of count bytes (with room behind it for the CRC) as a frame. */
    static bool encode (juce::uint8* payload, size_t capacity, juce::uint16 count, std::vector<juce::uint8>& frame);

private:
    HexFileReader reader;
    juce::uint8 payload[FrameCodec::payloadScratchSize] {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageFeed)
};
