/*
    Only in the program with the simulated unit: every opt-out call of the timer-resolution
    guards goes on to the system as usual and is also appended to the file that
    TARROWIND_SIM_OPT_OUT_TRACE names, with the unit's counters at that moment, so a test
    under wine sees that the update ran opted out.
*/

#include "TimerResolutionGuard.h"

#include <simunit_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{
    bool traceOptOutCall (bool optOut)
    {
        const auto taken = TimerResolutionGuard::setSystemOptOut (optOut);

        if (auto* path = std::getenv ("TARROWIND_SIM_OPT_OUT_TRACE"))
        {
            simunit_stats unit {};
            simunit_get_stats (&unit);

            if (auto* file = std::fopen (path, "a"))
            {
                const auto now = std::chrono::steady_clock::now().time_since_epoch();

                std::fprintf (file, "opt_out=%d taken=%d time_ms=%.3f commands=%llu reads=%llu start_requests=%llu open_handles=%llu\n",
                              optOut ? 1 : 0, taken ? 1 : 0, std::chrono::duration<double, std::milli> (now).count(),
                              (unsigned long long) unit.commands, (unsigned long long) unit.reads,
                              (unsigned long long) unit.start_requests, (unsigned long long) unit.open_handles);
                std::fclose (file);
            }
        }

        return taken;
    }

    [[maybe_unused]] const auto systemOptOutCall = TimerResolutionGuard::replaceOptOutCall (traceOptOutCall);
}
