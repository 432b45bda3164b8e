#include "LoopCadence.h"
#include "DeviceLink.h"
#include "Measure.h"

#include <algorithm>
#include <vector>

#include <sys/prctl.h>

LoopCadence::LoopCadence()
    : juce::Thread ("loop cadence")
{
}

LoopCadence::~LoopCadence()
{
    stopThread (-1);
}

void LoopCadence::measure (int passes)
{
    passesToRun = juce::jmax (2, passes);
    startThread();
    waitForThreadToExit (-1);
}

void LoopCadence::run()
{
    // As the controller's worker sets itself up.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    std::vector<double> periods;
    periods.reserve ((size_t) passesToRun);
    auto last = Measure::nowMs();
    const auto first = last;

    for (int i = 0; i < passesToRun && ! threadShouldExit(); ++i)
    {
        // The longest a pass of the worker waits in the read without an answer.
        wait (DeviceLink::stopSeenWithinMs);
        const auto now = Measure::nowMs();
        periods.push_back (now - last);
        last = now;
    }

    std::sort (periods.begin(), periods.end());
    meanPeriodMs = (last - first) / (double) periods.size();
    medianPeriodMs = periods[periods.size() / 2];
}
