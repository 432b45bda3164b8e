#pragma once

#include <juce_core/juce_core.h>

/*  Clocks and the few figures that several benchmarks derive the same way. */
namespace Measure
{
    /** Monotonic wall time, in milliseconds. */
    double nowMs() noexcept;

    /** CPU time (user and system) of the whole process so far, every thread included. */
    double processCpuMs() noexcept;

    /** The programming phase as the unit saw it, from its log of writes. */
    struct ProgramPhase
    {
        int commands = 0;               // program commands the unit accepted
        double firstWriteMs = 0;        // unit clock, since its last reset
        double lastWriteMs = 0;
        double medianRoundTripMs = 0;   // time between two consecutive program commands: typical
        double longestRoundTripMs = 0;  // ... and largest

        /** One command's round trip: write, the unit's answer, reading it, building the next. */
        double msPerCommand() const noexcept;
    };

    ProgramPhase programPhaseFromUnitLog();

    /** The largest difference between consecutive times, or 0 with fewer than two. */
    double largestGap (const juce::Array<double>& timesMs) noexcept;
}
