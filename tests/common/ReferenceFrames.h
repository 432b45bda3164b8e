#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/*  The frames the unit and the host exchange, built here by their definition rather than by
    the codec under test: the tests, the unit model and the fuzz targets check the codec
    against these and frame the unit's answers with them. Plain C++, like HexRecords.

    A frame: SOH, then the payload and its CRC-16/XMODEM (low byte first) with every SOH, EOT
    and DLE in them preceded by a DLE, then EOT.
*/
namespace testsupport
{
    using Bytes = std::vector<uint8_t>;

    constexpr uint8_t frameSoh = 0x01, frameEot = 0x04, frameDle = 0x10;

    /** CRC-16/XMODEM bit by bit, as it is defined. */
    uint16_t referenceCrc (const uint8_t* data, size_t length);

    /** A frame's content: the payload, then its CRC, low byte first. */
    Bytes frameContent (Bytes payload);

    /** Content between SOH and EOT, with its control bytes escaped. */
    Bytes escapedFrame (const Bytes& content);

    /** The whole frame of a payload: escapedFrame (frameContent (payload)). */
    Bytes wireFrame (const Bytes& payload);
}
