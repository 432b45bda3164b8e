/*
 * Drives the real wizard window through whole updates of the simulated unit and measures how
 * smoothly it ticks and paints meanwhile. A run goes from startRun through beginUpdate to
 * updateFinished, chained by timers and posted calls so that the message loop keeps running in
 * between. The wizard subclass, the look and feel and the probe timer only collect times, all from
 * the same clock, so report can cut them to one common interval. Each run gets fresh collectors
 * and a fresh window.
 */
#include "WizardBench.h"
#include "Measure.h"
#include "MainContentComponent.h"

#include <simunit_control.h>

namespace
{
    struct PaintRecord
    {
        double startMs, durationMs;
        bool wholeWizard;
    };

    // Taken by value, so sorting leaves the caller's array as it was. An even count averages the
    // middle two: 1, 2, 4, 10 gives 3.
    double median (juce::Array<double> values)
    {
        if (values.isEmpty())
            return 0;

        std::sort (values.begin(), values.end());
        const auto n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    }
}

// The real wizard, with a note of each controller tick (every tick calls setProgress
// once programming has begun) and of each of its own paints.
class WizardBench::InstrumentedWizard : public MainContentComponent
{
public:
    using MainContentComponent::MainContentComponent;

    // Also marks the run as open: updateFinished clears it, and the time limit in beginUpdate acts
    // only while it is set.
    std::function<void()> onFinished;
    juce::Array<double> tickTimesMs;
    std::vector<PaintRecord> paints;

    void setProgress (double value) override
    {
        tickTimesMs.add (Measure::nowMs());
        MainContentComponent::setProgress (value);
    }

    void showErrorPage (const UpdateFailure& failure) override
    {
        // onFinished is not called here, so a run that ends on the error page is closed by the
        // time limit.
        MainContentComponent::showErrorPage (failure);
        std::cerr << "bench: the wizard shows its error page" << std::endl;
    }

    void showFinishedPage (const FirmwareImage& installed) override
    {
        MainContentComponent::showFinishedPage (installed);

        // Posted because updateFinished destroys this wizard, which must not happen while one of
        // its methods is still running. The queue holds its own copy of the function, so clearing
        // the member does no harm to the call.
        if (onFinished != nullptr)
            juce::MessageManager::callAsync (onFinished);
    }

    void paint (juce::Graphics& g) override
    {
        const auto clip = g.getClipBounds();
        const auto start = Measure::nowMs();
        MainContentComponent::paint (g);
        // Nine tenths of the area counts as whole: for 600 x 400 the threshold is 216000 pixels,
        // so a clip of 600 x 350, 210000, is partial.
        const auto whole = clip.getWidth() * clip.getHeight() >= getWidth() * getHeight() * 9 / 10;
        paints.push_back ({ start, Measure::nowMs() - start, whole });
    }

    // Found by exclusion rather than by its own text, which lets one lookup serve for both START
    // and NEXT.
    juce::Button* mainButton() const
    {
        // The action button is the only text button besides SHOW CHANGELOG.
        for (auto* child : getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                if (button->getButtonText() != "SHOW CHANGELOG")
                    return button;

        return nullptr;
    }

    juce::ProgressBar* progressBar() const
    {
        for (auto* child : getChildren())
            if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
                return bar;

        return nullptr;
    }
};

// The program's look and feel for the progress bar, noting when the bar is drawn.
class WizardBench::CountingLookAndFeel : public QuorvellineLookAndFeel
{
public:
    juce::Array<double> barPaintTimesMs;

    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                          double progress, const juce::String& textToShow) override
    {
        barPaintTimesMs.add (Measure::nowMs());
        QuorvellineLookAndFeel::drawProgressBar (g, bar, width, height, progress, textToShow);
    }
};

// A 50 ms timer of our own: its gaps show how late the message thread serves timers.
class WizardBench::TickProbe : public juce::Timer
{
public:
    juce::Array<double> timesMs;

    void timerCallback() override { timesMs.add (Measure::nowMs()); }
};

//==============================================================================
WizardBench::WizardBench (BenchSamples& samplesToWrite, juce::uint8 versionMajor, juce::uint8 versionMinor,
                          int delayMs, int numberOfRuns)
    : samples (samplesToWrite), major (versionMajor), minor (versionMinor),
      answerDelayMs (delayMs), runs (numberOfRuns)
{
}

WizardBench::~WizardBench()
{
    // The progress bar may still point at barLookAndFeel, as after a failed run, so the wizard
    // goes first, whatever the order of the members.
    wizard.reset();
}

void WizardBench::start (std::function<void (bool)> onFinished)
{
    finished = std::move (onFinished);
    runsDone = 0;
    startRun();
}

void WizardBench::startRun()
{
    simunit_reset();
    simunit_set_version (major, minor);
    simunit_set_answer_delay_ms ((unsigned) answerDelayMs);

    // Made before the wizard, since the bar is given a plain pointer to it and does not own it.
    barLookAndFeel = std::make_unique<CountingLookAndFeel>();
    probe = std::make_unique<TickProbe>();
    wizard = std::make_unique<InstrumentedWizard> (sleepRequests);
    wizard->progressBar()->setLookAndFeel (barLookAndFeel.get());
    wizard->onFinished = [this] { updateFinished (true); };
    wizard->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar | juce::ComponentPeer::windowHasTitleBar);
    wizard->centreWithSize (wizard->getWidth(), wizard->getHeight());
    wizard->setVisible (true);

    // Let the window come up and settle before the update starts.
    juce::Timer::callAfterDelay (700, [this] { beginUpdate(); });
}

void WizardBench::beginUpdate()
{
    // START, then NEXT: the wizard creates its controller and the update begins.
    wizard->buttonClicked (wizard->mainButton());
    // Looked up afresh, so nothing depends on the first click having kept the same button.
    wizard->buttonClicked (wizard->mainButton());

    // The clocks start once both clicks have returned; work done inside the click handlers is not
    // in the totals.
    startMs = Measure::nowMs();
    startCpuMs = Measure::processCpuMs();
    probe->startTimer (50);

    // An update that hangs must not hang the benchmark.
    juce::Timer::callAfterDelay (300000, [this, run = runsDone]
    {
        // The run number is captured by value: a limit set in run 0 that fires during run 1 finds
        // runsDone at 1 and does nothing.
        if (runsDone == run && wizard != nullptr && wizard->onFinished != nullptr)
            updateFinished (false);
    });
}

void WizardBench::updateFinished (bool ok)
{
    // Both clocks are read before anything else, to keep the report and the teardown out of the
    // figures.
    endMs = Measure::nowMs();
    endCpuMs = Measure::processCpuMs();
    probe->stopTimer();
    wizard->onFinished = nullptr;

    if (! ok)
    {
        std::cerr << "bench: the update through the wizard did not finish" << std::endl;
        finished (false);
        return;
    }

    // The report reads the wizard, the probe and the look and feel, so it must come before they
    // are destroyed. The bar then lets go of its look and feel before that goes too.
    report();
    wizard->progressBar()->setLookAndFeel (nullptr);
    wizard.reset();
    probe.reset();
    barLookAndFeel.reset();

    if (++runsDone < runs)
        juce::MessageManager::callAsync ([this] { startRun(); });
    else
        finished (true);
}

void WizardBench::report()
{
    const auto& ticks = wizard->tickTimesMs;

    // A gap needs two ticks; with fewer, the run adds no samples.
    if (ticks.size() < 2)
    {
        std::cerr << "bench: the controller reported no progress" << std::endl;
        return;
    }

    // The programming phase: from the first progress report to the finished page.
    const auto from = ticks.getFirst();
    const auto to = endMs;
    const auto inPhase = [from, to] (double t) { return t >= from && t <= to; };

    juce::Array<double> barPaints, probeTicks, wholePaintMs, partialPaintMs;
    int wholePaintsInPhase = 0, partialPaintsInPhase = 0;

    for (auto t : barLookAndFeel->barPaintTimesMs)
        if (inPhase (t))
            barPaints.add (t);

    for (auto t : probe->timesMs)
        if (inPhase (t))
            probeTicks.add (t);

    // Durations are gathered from all paints of the run, for the medians, but only those begun
    // within the phase count towards the rates.
    for (auto& p : wizard->paints)
    {
        (p.wholeWizard ? wholePaintMs : partialPaintMs).add (p.durationMs);

        if (inPhase (p.startMs))
            ++(p.wholeWizard ? wholePaintsInPhase : partialPaintsInPhase);
    }

    const auto phase = Measure::programPhaseFromUnitLog();
    const auto phaseSeconds = (to - from) / 1000.0;

    juce::StringPairArray keys;
    keys.set ("table", "wizard");
    keys.set ("image", juce::String (major) + "." + juce::String (minor));
    keys.set ("delay_ms", juce::String (answerDelayMs));

    samples.add (keys, "total_s", (endMs - startMs) / 1000.0);
    samples.add (keys, "per_command_ms", phase.msPerCommand());
    // The delay is fixed here, so it is subtracted as it is, without a mean.
    samples.add (keys, "added_per_command_ms", phase.msPerCommand() - answerDelayMs);
    samples.add (keys, "cpu_percent", 100.0 * (endCpuMs - startCpuMs) / (endMs - startMs));
    samples.add (keys, "largest_tick_gap_ms", Measure::largestGap (ticks));
    // The probe is due every 50 ms, so a largest gap of 80 means the message thread served it
    // about 30 ms late.
    samples.add (keys, "largest_probe_gap_ms", Measure::largestGap (probeTicks));
    samples.add (keys, "largest_bar_paint_gap_ms", Measure::largestGap (barPaints));
    // 600 bar paints in a phase of 30 s give 20 per second.
    samples.add (keys, "bar_paints_per_s", barPaints.size() / phaseSeconds);
    samples.add (keys, "whole_paints_while_programming", wholePaintsInPhase);
    samples.add (keys, "wizard_paints_per_s", (wholePaintsInPhase + partialPaintsInPhase) / phaseSeconds);
    samples.add (keys, "whole_paint_ms", median (wholePaintMs));
    samples.add (keys, "partial_paint_ms", median (partialPaintMs));
}
