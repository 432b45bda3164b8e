/*
 * Computes a bitwise CRC and wraps payloads into frames; the CRC covers the payload before
 * escaping.
 */
#include "UnitFrameCodec.h"

namespace simunit
{

uint16_t UnitFrameCodec::crc (const uint8_t* data, size_t size)
{
    uint16_t value = 0;

    for (size_t i = 0; i < size; ++i)
    {
        value = (uint16_t) (value ^ (data[i] << 8));

        for (int bit = 0; bit < 8; ++bit)
            value = (value & 0x8000) != 0 ? (uint16_t) ((value << 1) ^ 0x1021)
                                          : (uint16_t) (value << 1);
    }

    return value;
}

std::vector<uint8_t> UnitFrameCodec::encode (const std::vector<uint8_t>& payload, uint16_t crcMask)
{
    auto content = payload;
    // Any non-zero mask makes the CRC mismatch.
    auto check = (uint16_t) (crc (payload.data(), payload.size()) ^ crcMask);
    content.push_back ((uint8_t) (check & 0xff));
    content.push_back ((uint8_t) (check >> 8));

    std::vector<uint8_t> frame { soh };

    for (auto byte : content)
    {
        // Runs over the CRC bytes too, since they can equal a control byte. A payload byte 04 goes
        // out as 10 04.
        if (byte == soh || byte == eot || byte == dle)
            frame.push_back (dle);

        frame.push_back (byte);
    }

    frame.push_back (eot);
    return frame;
}

} // namespace simunit
