#pragma once

#include <simunit_control.h>

#include <cstdint>
#include <map>
#include <vector>

/*  Reading the simulated unit from a test that links it (simunit_static). */
namespace testsupport
{
    inline simunit_stats unitStats()
    {
        simunit_stats stats {};
        simunit_get_stats (&stats);
        return stats;
    }

    /** Whether the unit's flash holds exactly these bytes (see flashDescribedBy). */
    inline bool unitFlashEquals (const std::map<uint32_t, uint8_t>& expected)
    {
        std::vector<uint32_t> addresses;
        std::vector<uint8_t> values;

        for (auto& [address, value] : expected)
        {
            addresses.push_back (address);
            values.push_back (value);
        }

        return simunit_flash_equals (addresses.data(), values.data(), addresses.size()) == 1;
    }
}
