#pragma once

#include <juce_core/juce_core.h>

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

    /** Content (payload and CRC) of 253 bytes or more restarts the collection. */
    constexpr juce::uint16 inFrameRestartLength = 253;

    /** Chunks this long or longer, including a failed read seen as 65535, are ignored. */
    constexpr juce::uint16 maxChunkLength = 99;

    /** The payload of the command being built, and room for its CRC behind it.
        There is one per process: only one controller exists at a time. */
    extern juce::uint8 payloadScratch[payloadScratchSize];

    /** The last byte received was an unescaped DLE. Kept from one chunk to the next,
        and across controllers. */
    extern bool escapePending;

    juce::uint16 frameCrc (const juce::uint8* data, size_t length) noexcept;

    /** Appends the CRC to the count payload bytes in payloadScratch and writes the encoded
        frame to outFrame. Returns false, with outFrameLength 0, if count is 0, if the payload
        and its CRC do not fit payloadScratch, or if the encoded frame would be longer
        than outFrameCapacity. */
    bool encodeFrame (juce::uint16 count,
                      juce::uint8* outFrame,
                      size_t outFrameCapacity,
                      juce::uint16& outFrameLength) noexcept;

    /** Feeds one chunk read from the device to the receive side. After the call,
        inFrameComplete tells whether inFrame holds a complete frame whose CRC matched.
        inFrame must have room for inFrameSize bytes. */
    void collectFrameBytes (const juce::uint8* chunk,
                            juce::uint16 length,
                            juce::uint8* inFrame,
                            juce::uint16& inFrameLength,
                            bool& inFrameComplete) noexcept;
}
