/*
 * Models flash memory as a map from address to byte, filled by binary records in the Intel HEX
 * layout: count, two address bytes, type, payload, checksum. program checks a whole command before
 * applyRecord touches the image, so a rejected command writes nothing. The upper address set by
 * one record carries over to later records and later commands, until another address record or
 * erase replaces it.
 */
#include "FlashModel.h"

#include <vector>

namespace simunit
{

namespace
{
    enum RecordType : uint8_t
    {
        data = 0,
        endOfFile = 1,
        extendedSegmentAddress = 2,
        startSegmentAddress = 3,
        extendedLinearAddress = 4,
        startLinearAddress = 5
    };

    // applyRecord reads two payload bytes of an address record without a check of its own, and
    // relies on this one to have turned shorter records away.
    bool hasValidLength (uint8_t type, uint8_t count)
    {
        switch (type)
        {
            case data:                      return true;
            case endOfFile:                 return count == 0;
            case extendedSegmentAddress:
            case extendedLinearAddress:     return count == 2;
            case startSegmentAddress:
            case startLinearAddress:        return count == 4;
            default:                        return false;
        }
    }
}

// The counters survive an erase; clearCounters resets them separately.
void FlashModel::erase()
{
    bytes.clear();
    upperAddress = 0;
    segmentAddressing = false;
}

void FlashModel::clearCounters()
{
    overwrites = conflicts = endOfFileRecords = 0;
}

FlashModel::ProgramResult FlashModel::program (const uint8_t* records, size_t size, int& badChecksums)
{
    badChecksums = 0;
    std::vector<const uint8_t*> found;
    size_t position = 0;

    while (position < size)
    {
        // Five bytes is the smallest record, one with no payload. position is below size here, so
        // the subtraction can't wrap.
        if (size - position < 5)
            return ProgramResult::badLayout;

        auto* record = records + position;
        size_t length = 5u + record[0];

        if (position + length > size || ! hasValidLength (record[3], record[0]))
            return ProgramResult::badLayout;

        // The last byte makes a record sum to 0 modulo 256: 02 00 10 00 AA BB adds up to 0x177, so
        // its checksum is 0x89.
        uint8_t sum = 0;

        for (size_t i = 0; i < length; ++i)
            sum = (uint8_t) (sum + record[i]);

        if (sum != 0)
            ++badChecksums;

        found.push_back (record);
        position += length;
    }

    if (found.empty() || found.size() > (size_t) maxRecordsPerCommand)
        return ProgramResult::badLayout;

    if (badChecksums > 0)
        return ProgramResult::badChecksum;

    for (auto* record : found)
        applyRecord (record);

    return ProgramResult::written;
}

void FlashModel::applyRecord (const uint8_t* record)
{
    auto count = record[0];
    auto offset = (uint32_t) ((record[1] << 8) | record[2]);
    auto* payload = record + 4;

    switch (record[3])
    {
        case data:
            for (uint32_t i = 0; i < count; ++i)
            {
                // Segment addresses wrap inside their 64 KiB window, linear ones run on.
                auto address = segmentAddressing ? upperAddress + ((offset + i) & 0xffffu)
                                                 : upperAddress + offset + i;
                auto existing = bytes.find (address);

                if (existing != bytes.end())
                {
                    // Rewriting the same value counts as an overwrite only; a different value
                    // counts as a conflict too.
                    ++overwrites;

                    if (existing->second != payload[i])
                        ++conflicts;
                }

                bytes[address] = payload[i];
            }
            break;

        case endOfFile:
            ++endOfFileRecords;
            break;

        case extendedLinearAddress:
            upperAddress = (uint32_t) ((payload[0] << 8) | payload[1]) << 16;
            segmentAddressing = false;
            break;

        case extendedSegmentAddress:
            // 0x1234 becomes 0x12340; a data record at offset 0xFFFF then puts its second byte
            // back at 0x12340.
            upperAddress = (uint32_t) ((payload[0] << 8) | payload[1]) << 4;
            segmentAddressing = true;
            break;

        default:
            break; // start addresses mean nothing to a flash image
    }
}

} // namespace simunit
