#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstring>

/*  The bootloader's frame format.

    A frame's content is the payload followed by its CRC-16/XMODEM, low byte first.
    On the wire the content sits between SOH and EOT, and every content byte that
    equals SOH, EOT or DLE is preceded by DLE. Outgoing frames start with the HID
    report ID 0.
*/
namespace FrameCodec
{
    constexpr juce::uint8 soh = 0x01;
    constexpr juce::uint8 eot = 0x04;
    constexpr juce::uint8 dle = 0x10;

    constexpr size_t payloadScratchSize = 1000;
    constexpr size_t outFrameSize       = 1000;
    constexpr size_t inFrameSize        = 255;

    /** The unit's output report on the wire: the report ID 0 and 64 bytes. */
    constexpr size_t outputReportLength = 65;

    /** Content (payload and CRC) of 253 bytes or more restarts the collection. */
    constexpr juce::uint16 inFrameRestartLength = 253;

    /** Chunks this long or longer are ignored. */
    constexpr juce::uint16 maxChunkLength = 99;

    /** The receive side's state, kept from one chunk to the next. */
    struct ReceiveState
    {
        /** The frame being collected: its content (payload and CRC) once complete. */
        juce::uint8 inFrame[inFrameSize] {};
        juce::uint16 inFrameLength = 0;

        /** inFrame holds a complete frame whose CRC matched; the caller clears it once taken. */
        bool inFrameComplete = false;

        /** The last byte received was an unescaped DLE. */
        bool escapePending = false;

        /** Frames dropped because their CRC did not match. Nothing else changes on such a
            frame; a caller that wants to know of one compares the count across its call. */
        juce::uint32 framesDroppedForCrc = 0;
    };

    juce::uint16 frameCrc (const juce::uint8* data, size_t length) noexcept;

    /** Appends the CRC to the count payload bytes in payload, which has room for
        payloadCapacity bytes, and writes the encoded frame to outFrame. Returns false, with
        outFrameLength 0, if count is 0, if the payload and its CRC do not fit payloadCapacity,
        or if the encoded frame would be longer than outFrameCapacity. */
    bool encodeFrame (juce::uint8* payload,
                      size_t payloadCapacity,
                      juce::uint16 count,
                      juce::uint8* outFrame,
                      size_t outFrameCapacity,
                      juce::uint16& outFrameLength) noexcept;

    /** Feeds one chunk read from the device to the receive side. After the call,
        state.inFrameComplete tells whether state.inFrame holds a complete frame whose CRC
        matched. The bytes after a complete frame's EOT in the same chunk are not looked at:
        the unit pads each report behind its frame. */
    void collectFrameBytes (const juce::uint8* chunk, juce::uint16 length, ReceiveState& state) noexcept;

    /** Writes an encoded frame (report ID first) to the device as output reports.

        A frame that fits one report is written as it is, in one call; the HID layer pads
        it to the report's length. A longer one goes out as consecutive reports, each the
        report ID followed by the frame's next 64 bytes, the last one as short as what is
        left; the unit joins them again between SOH and EOT. Every report but the last is
        a whole report, which is what the Windows HID stack requires of each write.

        writeReport (bytes, length) returns what hid_write returns. Stops at the first
        report that fails and returns false; true once every report was written.
    */
    template <typename WriteReport>
    bool writeFrameAsReports (const juce::uint8* frame, size_t frameLength, WriteReport&& writeReport)
    {
        if (frameLength <= outputReportLength)
            return writeReport (frame, frameLength) >= 0;

        constexpr size_t bodyLength = outputReportLength - 1;
        juce::uint8 report[outputReportLength];

        for (size_t offset = 1; offset < frameLength; offset += bodyLength)
        {
            const auto bodySize = std::min (bodyLength, frameLength - offset);
            report[0] = frame[0];
            std::memcpy (report + 1, frame + offset, bodySize);

            if (writeReport (report, bodySize + 1) < 0)
                return false;
        }

        return true;
    }
}
