#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

/*  Intel HEX records for the tests, made and read here rather than by the image reader under
    test. Plain C++: the simulated unit's tests use it too, without JUCE.
*/
namespace testsupport
{
    using Bytes = std::vector<uint8_t>;

    /** A record's bytes: length, offset, type, data, and the checksum that brings their sum to zero. */
    Bytes recordBytes (uint8_t type, uint16_t offset, const Bytes& data);

    /** A record as a line of image text: a colon, upper-case hex digits and the line end. */
    std::string recordLine (const Bytes& record, const char* lineEnd = "\r\n");
    std::string recordLine (uint8_t type, uint16_t offset, const Bytes& data, const char* lineEnd = "\r\n");

    /** The flash an image's text describes: the bytes of its data records at their addresses,
        extended linear address records giving the upper 16 bits. Lines that are not whole
        records are passed over (a bad image's flash is not compared). */
    std::map<uint32_t, uint8_t> flashDescribedBy (const void* text, size_t size);
}
