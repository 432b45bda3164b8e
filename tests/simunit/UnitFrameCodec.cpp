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
    auto check = (uint16_t) (crc (payload.data(), payload.size()) ^ crcMask);
    content.push_back ((uint8_t) (check & 0xff));
    content.push_back ((uint8_t) (check >> 8));

    std::vector<uint8_t> frame { soh };

    for (auto byte : content)
    {
        if (byte == soh || byte == eot || byte == dle)
            frame.push_back (dle);

        frame.push_back (byte);
    }

    frame.push_back (eot);
    return frame;
}

UnitFrameCodec::DecodeResult UnitFrameCodec::decode (const uint8_t* report, size_t size, std::vector<uint8_t>& payload)
{
    payload.clear();

    if (size == 0 || report[0] != soh)
        return DecodeResult::malformed;

    std::vector<uint8_t> content;
    size_t position = 1;
    bool ended = false;

    while (position < size && ! ended)
    {
        auto byte = report[position++];

        if (byte == dle)
        {
            if (position >= size)
                return DecodeResult::malformed;

            content.push_back (report[position++]);
        }
        else if (byte == soh)
        {
            return DecodeResult::malformed;
        }
        else if (byte == eot)
        {
            ended = true;
        }
        else
        {
            content.push_back (byte);
        }
    }

    if (! ended || content.size() < 3)
        return DecodeResult::malformed;

    for (; position < size; ++position)
        if (report[position] != 0)
            return DecodeResult::malformed;

    payload.assign (content.begin(), content.end() - 2);
    auto received = (uint16_t) (content[content.size() - 2] | (content[content.size() - 1] << 8));

    return crc (payload.data(), payload.size()) == received ? DecodeResult::ok
                                                            : DecodeResult::badCrc;
}

} // namespace simunit
