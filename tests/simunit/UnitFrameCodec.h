#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simunit
{

/** The unit's side of the frame format: SOH, escaped payload and CRC-16/XMODEM
    (low byte first), EOT. Written independently of the program's codec, with a
    bitwise CRC, so that the two check each other.
*/
class UnitFrameCodec
{
public:
    static constexpr uint8_t soh = 0x01;
    static constexpr uint8_t eot = 0x04;
    static constexpr uint8_t dle = 0x10;

    static uint16_t crc (const uint8_t* data, size_t size);

    /** The frame without report ID. crcMask is XORed into the CRC, to send a bad one on purpose. */
    static std::vector<uint8_t> encode (const std::vector<uint8_t>& payload, uint16_t crcMask = 0);
};

} // namespace simunit
