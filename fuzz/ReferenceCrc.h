#pragma once

#include <juce_core/juce_core.h>

/*  CRC-16/XMODEM bit by bit, as it is defined: the harnesses check the codec's table-driven
    version against it and frame the unit's answers with it, sharing nothing with the code
    under test.
*/
inline juce::uint16 referenceCrc (const juce::uint8* data, size_t length)
{
    juce::uint16 crc = 0;

    for (size_t n = 0; n < length; ++n)
    {
        crc = (juce::uint16) (crc ^ (data[n] << 8));

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? (juce::uint16) ((crc << 1) ^ 0x1021) : (juce::uint16) (crc << 1);
    }

    return crc;
}
