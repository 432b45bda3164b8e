/*
 * Builds a wire frame in two steps: the payload gets its CRC, then the result is escaped and put
 * between SOH and EOT. The CRC is taken before escaping, and its own bytes are escaped like the
 * rest.
 */
#include "ReferenceFrames.h"

#include <utility>

namespace testsupport
{
    uint16_t referenceCrc (const uint8_t* data, size_t length)
    {
        uint16_t crc = 0;

        for (size_t n = 0; n < length; ++n)
        {
            crc = (uint16_t) (crc ^ (data[n] << 8));

            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x8000) != 0 ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
        }

        return crc;
    }

    Bytes frameContent (Bytes payload)
    {
        const auto crc = referenceCrc (payload.data(), payload.size());
        payload.push_back ((uint8_t) (crc & 0xff));
        payload.push_back ((uint8_t) (crc >> 8));
        return payload;
    }

    Bytes escapedFrame (const Bytes& content)
    {
        Bytes frame { frameSoh };

        for (auto b : content)
        {
            // A content byte 04 goes out as 10 04, so a bare 04 can only be the end.
            if (b == frameSoh || b == frameEot || b == frameDle)
                frame.push_back (frameDle);

            frame.push_back (b);
        }

        frame.push_back (frameEot);
        return frame;
    }

    Bytes wireFrame (const Bytes& payload)
    {
        return escapedFrame (frameContent (payload));
    }
}
