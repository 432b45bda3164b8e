#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace simunit
{

/** The unit's flash: programmed bytes by 32-bit address, filled from the Intel HEX
    records that program commands carry. Erased bytes are simply absent.
*/
class FlashModel
{
public:
    enum class ProgramResult
    {
        written,
        badChecksum,
        badLayout
    };

    void erase();

    /** Checks all records first and writes only when every one is sound, so a rejected
        command leaves the flash as it was. badChecksums receives the number of records
        whose checksum is wrong.
    */
    ProgramResult program (const uint8_t* records, size_t size, int& badChecksums);

    const std::map<uint32_t, uint8_t>& getBytes() const     { return bytes; }
    uint64_t getOverwrites() const                          { return overwrites; }
    uint64_t getConflicts() const                           { return conflicts; }
    uint64_t getEndOfFileRecords() const                    { return endOfFileRecords; }

    void clearCounters();

    static constexpr int maxRecordsPerCommand = 2;

private:
    void applyRecord (const uint8_t* record);

    std::map<uint32_t, uint8_t> bytes;
    uint32_t upperAddress = 0;
    bool segmentAddressing = false;
    uint64_t overwrites = 0, conflicts = 0, endOfFileRecords = 0;
};

} // namespace simunit
