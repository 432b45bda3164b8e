/*
    Only in the program with the simulated unit, linked in place of the engine's choice of
    the sleep inhibitors' calls: every call they make goes on to the system as usual and is
    also appended to the file that TARROWIND_SIM_SLEEP_TRACE names, with the unit's counters
    at that moment, so a test under wine sees when the computer was kept awake.
*/

#include "SleepInhibitor.h"

#include <simunit_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{
    SleepInhibitor::SystemCalls platform {};
    std::mutex traceLock;

    void trace (const char* call, bool succeeded)
    {
        auto* path = std::getenv ("TARROWIND_SIM_SLEEP_TRACE");

        if (path == nullptr)
            return;

        simunit_stats unit {};
        simunit_get_stats (&unit);
        const std::lock_guard<std::mutex> lock (traceLock);

        if (auto* file = std::fopen (path, "a"))
        {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();

            std::fprintf (file, "call=%s succeeded=%d time_ms=%.3f commands=%llu programs=%llu start_requests=%llu open_handles=%llu\n",
                          call, succeeded ? 1 : 0, std::chrono::duration<double, std::milli> (now).count(),
                          (unsigned long long) unit.commands, (unsigned long long) unit.programs,
                          (unsigned long long) unit.start_requests, (unsigned long long) unit.open_handles);
            std::fclose (file);
        }
    }

    const SleepInhibitor::SystemCalls tracingCalls {
        [] { return platform.hasProcessRequest(); },
        []
        {
            auto request = platform.takeProcessRequest();
            trace ("take", request.taken);
            return request;
        },
        [] (const SleepInhibitor::Request& taken)
        {
            platform.releaseProcessRequest (taken);
            trace ("release", true);
        },
        [] (bool keep)
        {
            const auto kept = platform.keepThreadAwake (keep);
            trace (keep ? "keep_thread" : "stop_keeping_thread", kept);
            return kept;
        }
    };

}

// In place of the engine's own definition, which this program does not link.
SleepInhibitor::SystemCalls SleepInhibitor::systemCalls()
{
    platform = platformCalls();
    return tracingCalls;
}
