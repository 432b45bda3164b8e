#pragma once

#include "BenchSamples.h"
#include "SleepRequests.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/*  Updates through the real wizard in a window of its own (needs a display), to see
    how the message thread fares meanwhile: the gaps between the controller's ticks,
    between the progress bar's repaints and of a 50 ms timer of our own, how often
    the whole wizard is repainted and what a repaint costs.
*/
class WizardBench
{
public:
    WizardBench (BenchSamples& samplesToWrite, juce::uint8 versionMajor, juce::uint8 versionMinor,
                 int answerDelayMs, int runs);
    ~WizardBench();

    /** Starts the first run; onFinished (ok) follows on the message thread after the last. */
    void start (std::function<void (bool ok)> onFinished);

private:
    class InstrumentedWizard;
    class CountingLookAndFeel;
    class TickProbe;

    void startRun();
    void beginUpdate();
    void updateFinished (bool ok);
    void report();

    BenchSamples& samples;
    const juce::uint8 major, minor;
    const int answerDelayMs;
    const int runs;
    int runsDone = 0;
    double startMs = 0, startCpuMs = 0, endMs = 0, endCpuMs = 0;

    // The bar's look and feel and the sleep requests outlive the wizard.
    SleepRequests sleepRequests;
    std::unique_ptr<CountingLookAndFeel> barLookAndFeel;
    std::unique_ptr<TickProbe> probe;
    std::unique_ptr<InstrumentedWizard> wizard;
    std::function<void (bool)> finished;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WizardBench)
};
