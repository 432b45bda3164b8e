#pragma once

#include <juce_core/juce_core.h>

/*  The controller's worker loop with nothing in it: a juce::Thread that only waits
    1 ms per pass, with the same thread settings. Its period is the loop's own
    cadence on this machine, the floor of the controller's time per command.
*/
class LoopCadence : public juce::Thread
{
public:
    LoopCadence();
    ~LoopCadence() override;

    /** Runs the passes on the thread and returns when they are done. */
    void measure (int passes);

    double meanPeriodMs = 0;
    double medianPeriodMs = 0;

private:
    void run() override;

    int passesToRun = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopCadence)
};
