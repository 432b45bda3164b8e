/*
 * Wraps a payload into a frame for sending and rebuilds received frames from chunks. Both
 * directions use the same CRC, stored low byte first, and the same escaping, so a marker value
 * inside the content cannot end or restart a frame. Sending does everything in one call, while
 * receiving carries its position, a pending escape and the completion flag in ReceiveState from
 * chunk to chunk.
 */
#include "FrameCodec.h"

namespace FrameCodec
{
    // CRC-16/XMODEM, a nibble at a time: entry i is i·0x1000 shifted through four steps of 0x1021.
    static constexpr juce::uint16 crcTable[16] = { 0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7,
                                                   0x8108, 0x9129, 0xa14a, 0xb16b, 0xc18c, 0xd1ad, 0xe1ce, 0xf1ef };

    juce::uint16 frameCrc (const juce::uint8* data, size_t length) noexcept
    {
        juce::uint16 crc = 0;

        for (size_t n = 0; n < length; ++n)
        {
            // High nibble first, then low. For the single byte 0x31, entry 3 gives 0x3063, then
            // entry 2 gives 0x0630 ^ 0x2042 = 0x2672.
            const auto b = data[n];
            auto i = ((crc >> 12) ^ (b >> 4)) & 0x0f;
            crc = (juce::uint16) ((crc << 4) ^ crcTable[i]);
            i = ((crc >> 12) ^ b) & 0x0f;
            crc = (juce::uint16) ((crc << 4) ^ crcTable[i]);
        }

        return crc;
    }

    static bool needsEscape (juce::uint8 b) noexcept
    {
        return b == soh || b == eot || b == dle;
    }

    bool encodeFrame (juce::uint8* payload,
                      size_t payloadCapacity,
                      juce::uint16 count,
                      juce::uint8* outFrame,
                      size_t outFrameCapacity,
                      juce::uint16& outFrameLength) noexcept
    {
        outFrameLength = 0;

        // The CRC is appended in the caller's payload buffer, which therefore needs two spare
        // bytes.
        if (count == 0 || (size_t) count + 2 > payloadCapacity)
            return false;

        const auto crc = frameCrc (payload, count);
        payload[count] = (juce::uint8) (crc & 0xff);
        payload[count + 1] = (juce::uint8) (crc >> 8);

        const size_t contentLength = (size_t) count + 2;
        // Three more for the report ID, soh and eot: a one-byte payload takes 6 bytes plus one per
        // escape. Measuring first leaves outFrame untouched when it is too small.
        size_t encodedLength = contentLength + 3;

        for (size_t n = 0; n < contentLength; ++n)
            if (needsEscape (payload[n]))
                ++encodedLength;

        if (encodedLength > outFrameCapacity)
            return false;

        size_t length = 0;
        outFrame[length++] = 0x00; // report ID
        outFrame[length++] = soh;

        for (size_t n = 0; n < contentLength; ++n)
        {
            if (needsEscape (payload[n]))
                outFrame[length++] = dle;

            outFrame[length++] = payload[n];
        }

        outFrame[length++] = eot;
        outFrameLength = (juce::uint16) length;
        return true;
    }

    void collectFrameBytes (const juce::uint8* chunk, juce::uint16 length, ReceiveState& state) noexcept
    {
        if (length == 0 || length > maxChunkLength)
            return;

        auto& inFrame = state.inFrame;
        auto& inFrameLength = state.inFrameLength;

        auto store = [&] (juce::uint8 c)
        {
            inFrame[inFrameLength++] = c;
            state.escapePending = false;
        };

        // Bytes after a completed frame are dropped, and later chunks too while inFrameComplete
        // stays set.
        for (juce::uint16 n = 0; n < length && ! state.inFrameComplete; ++n)
        {
            const auto c = chunk[n];

            // Checked before eot is handled as well, so only content shorter than
            // inFrameRestartLength can complete.
            if (inFrameLength >= inFrameRestartLength)
                inFrameLength = 0;

            // Comes before the switch: an escaped byte is data even if it equals a marker, also
            // when its dle ended the previous chunk.
            if (state.escapePending)
            {
                store (c);
                continue;
            }

            switch (c)
            {
                case soh:
                    inFrameLength = 0;
                    break;

                case eot:
                    // At least one payload byte besides the CRC.
                    if (inFrameLength > 2)
                    {
                        const auto crc = frameCrc (inFrame, (size_t) inFrameLength - 2);

                        if (crc == inFrame[inFrameLength - 2] + 256 * inFrame[inFrameLength - 1])
                            state.inFrameComplete = true;
                        else
                            ++state.framesDroppedForCrc;
                    }
                    break;

                case dle:
                    state.escapePending = true;
                    break;

                default:
                    store (c);
                    break;
            }
        }
    }
}
