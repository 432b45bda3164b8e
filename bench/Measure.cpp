/*
 * Reads the wall and CPU clocks, and turns the simulated unit's write log into timings of the
 * programming phase. The log is walked once in index order, keeping the time of the previous
 * program command to form each round trip.
 */
#include "Measure.h"

#include <simunit_control.h>

#include <algorithm>
#include <vector>

#include <sys/resource.h>

namespace Measure
{
    double nowMs() noexcept
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    double processCpuMs() noexcept
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);

        const auto ms = [] (const timeval& t) { return (double) t.tv_sec * 1000.0 + (double) t.tv_usec / 1000.0; };
        return ms (usage.ru_utime) + ms (usage.ru_stime);
    }

    double ProgramPhase::msPerCommand() const noexcept
    {
        // N commands span N - 1 round trips: 5 commands from 100 to 140 ms give 40 / 4 = 10 ms.
        // With one or none there is no interval to divide by.
        return commands > 1 ? (lastWriteMs - firstWriteMs) / (commands - 1) : 0.0;
    }

    ProgramPhase programPhaseFromUnitLog()
    {
        ProgramPhase phase;
        std::vector<double> roundTrips;
        const auto entries = simunit_write_log_size();
        simunit_write_entry entry {};

        for (size_t i = 0; i < entries; ++i)
        {
            // The length is tested before the first byte, the command code, is read; 3 is program.
            if (simunit_get_write (i, &entry) != 1
                 || entry.outcome != SIMUNIT_WRITE_ACCEPTED
                 || entry.payload_length == 0
                 || entry.payload[0] != 3)
                continue;

            if (phase.commands == 0)
                phase.firstWriteMs = entry.time_ms;
            else
                roundTrips.push_back (entry.time_ms - phase.lastWriteMs);

            phase.lastWriteMs = entry.time_ms;
            ++phase.commands;
        }

        if (! roundTrips.empty())
        {
            std::sort (roundTrips.begin(), roundTrips.end());
            // Writes at 0, 10, 22 and 30 ms give trips of 10, 12 and 8: median 10, longest 12.
            phase.medianRoundTripMs = roundTrips[roundTrips.size() / 2];
            phase.longestRoundTripMs = roundTrips.back();
        }

        return phase;
    }

    double largestGap (const juce::Array<double>& timesMs) noexcept
    {
        double gap = 0;

        for (int i = 1; i < timesMs.size(); ++i)
            gap = juce::jmax (gap, timesMs[i] - timesMs[i - 1]);

        return gap;
    }
}
