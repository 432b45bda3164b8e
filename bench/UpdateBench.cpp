/*
 * Works through a plan of cases laid out in the constructor: an update by the controller, an
 * update by a reference host, or the bare worker loop. The case under way is held in current,
 * which the setup, the update and the report all read. Each case that succeeds posts runNextCase
 * to the message queue, so cases never overlap. The callback given to start gets true when the
 * plan is used up, or false at the first failed update, after which nothing more is posted.
 */
#include "UpdateBench.h"
#include "LoopCadence.h"
#include "Measure.h"
#include "ReferenceHost.h"
#include "UnitChecks.h"

#include <simunit_control.h>

//==============================================================================
juce::String UpdateBench::AnswerDelay::label() const
{
    // 2 and 5 read "2-5"; equal bounds read as the one number. prepareUnit draws the same line
    // between a range and a fixed time.
    return maximumMs > minimumMs ? juce::String (minimumMs) + "-" + juce::String (maximumMs)
                                 : juce::String (minimumMs);
}

UpdateBench::UpdateBench (BenchSamples& samplesToWrite, juce::Array<Image> images,
                          juce::Array<AnswerDelay> answerDelays, int runs)
    : samples (samplesToWrite)
{
    // Taking turns, so that a spell of load on the machine hits both hosts alike.
    for (int run = 0; run < runs; ++run)
    {
        // The bare loop uses neither image nor delay, so both stay empty. It comes once per run:
        // with one image, one fixed delay and one range, a run holds 1 + 2 + 3 = 6 cases.
        plan.add ({ {}, {}, Host::bareLoop });

        for (const auto& image : images)
            for (auto delay : answerDelays)
            {
                for (auto host : { Host::program, Host::reference })
                    plan.add ({ image, delay, host });

                // The way the program polled before, where an answer's time is random, as
                // a real unit's is: what waiting in the read gains shows in the same run.
                if (delay.maximumMs > delay.minimumMs)
                    plan.add ({ image, delay, Host::pollingReference });
            }
    }
}

UpdateBench::~UpdateBench() = default;

void UpdateBench::start (std::function<void (bool)> onFinished)
{
    finished = std::move (onFinished);
    nextCase = 0;
    runNextCase();
}

void UpdateBench::runNextCase()
{
    if (nextCase >= plan.size())
    {
        finished (true);
        return;
    }

    // The index moves on before the case starts, so whichever path finishes the case only has to
    // call runNextCase again.
    current = plan[nextCase++];

    if (current.host == Host::bareLoop)
    {
        measureLoopCadence();
        return;
    }

    prepareUnit();

    if (current.host != Host::program)
        runReferenceUpdate();
    else
        startControllerUpdate();
}

void UpdateBench::prepareUnit() const
{
    // report expects exactly one start command in the unit's counts, so every update must begin
    // with a reset unit.
    simunit_reset();
    simunit_set_version (current.image.version.major, current.image.version.minor);

    // A fixed answer time falls into step with the host's 1 ms wait; a real unit's answer
    // comes anywhere within it. The seed is the same in every run, and for both hosts.
    if (current.answerDelay.maximumMs > current.answerDelay.minimumMs)
        simunit_set_answer_delay_range_ms ((unsigned) current.answerDelay.minimumMs,
                                           (unsigned) current.answerDelay.maximumMs, 20261217u);
    else
        simunit_set_answer_delay_ms ((unsigned) current.answerDelay.minimumMs);

}

void UpdateBench::startControllerUpdate()
{
    // The controller is destroyed once its last call has returned, and its stop counts in
    // the update's time.
    owner = std::make_unique<testsupport::RecordingOwner> (testsupport::RecordingOwner::Destroys::never);
    // Ticks left from the previous update would put the pause between the two updates into the
    // largest gap.
    controllerTicksMs.clearQuick();
    owner->onProgress = [this] (double) { controllerTicksMs.add (Measure::nowMs()); };
    // controllerFinished destroys the controller, so it is posted rather than called from inside
    // the controller's own callback.
    owner->onPage = [this] (bool ok) { juce::MessageManager::callAsync ([this, ok] { controllerFinished (ok); }); };
    startMs = Measure::nowMs();
    startCpuMs = Measure::processCpuMs();
    owner->start (current.image.catalogue);
}

void UpdateBench::controllerFinished (bool ok)
{
    // The order sets what is measured: the controller's shutdown falls before both clock readings,
    // the rest of the owner's teardown after them.
    owner->controller.reset();
    const auto totalMs = Measure::nowMs() - startMs;
    const auto cpuMs = Measure::processCpuMs() - startCpuMs;
    owner.reset();

    // On failure report has already called finished (false), so the next case is posted only on
    // true.
    if (report (ok, totalMs, cpuMs, controllerTicksMs))
        juce::MessageManager::callAsync ([this] { runNextCase(); });
}

void UpdateBench::runReferenceUpdate()
{
    ReferenceHost host (current.host == Host::pollingReference ? ReferenceHost::AnswerWait::polling
                                                                : ReferenceHost::AnswerWait::blockingRead);
    startMs = Measure::nowMs();
    startCpuMs = Measure::processCpuMs();
    // This blocks the message thread until the update ends. The reference host has no timer, hence
    // the empty tick list passed to report.
    const auto ok = host.update (current.image.catalogue);
    const auto totalMs = Measure::nowMs() - startMs;
    const auto cpuMs = Measure::processCpuMs() - startCpuMs;

    if (report (ok, totalMs, cpuMs, {}))
        juce::MessageManager::callAsync ([this] { runNextCase(); });
}

void UpdateBench::measureLoopCadence()
{
    LoopCadence loop;
    loop.measure (100); // two seconds

    juce::StringPairArray keys;
    keys.set ("table", "cadence");
    samples.add (keys, "mean_period_ms", loop.meanPeriodMs);
    samples.add (keys, "median_period_ms", loop.medianPeriodMs);

    juce::MessageManager::callAsync ([this] { runNextCase(); });
}

bool UpdateBench::report (bool ok, double totalMs, double cpuMs, const juce::Array<double>& tickTimesMs)
{
    const auto isReference = current.host != Host::program;
    const juce::String host (current.host == Host::program     ? "program"
                             : current.host == Host::reference ? "reference"
                                                               : "reference-polling");
    const auto& image = current.image.name;
    const auto phase = Measure::programPhaseFromUnitLog();

    const auto stats = testsupport::unitStats();

    // The host's own word is not enough: the unit must also have counted one start command (code
    // 5) and no damaged record or payload.
    if (! ok || stats.frames_by_code[5] != 1 || stats.bad_checksum_records + stats.bad_program_payloads != 0)
    {
        fail (host + " did not complete the update of image " + image);
        return false;
    }

    juce::StringPairArray keys;
    keys.set ("table", "update");
    keys.set ("image", image);
    keys.set ("delay_ms", current.answerDelay.label());
    keys.set ("host", host);

    const auto perCommandMs = phase.msPerCommand();
    samples.add (keys, "commands", phase.commands);
    samples.add (keys, "total_s", totalMs / 1000.0);
    samples.add (keys, "per_command_ms", perCommandMs);
    samples.add (keys, "commands_per_s", perCommandMs > 0 ? 1000.0 / perCommandMs : 0.0);
    // What the host adds to the unit's own answer time: with a delay of 2-5 ms the mean is 3.5, so
    // 5 ms per command leaves 1.5.
    samples.add (keys, "added_per_command_ms", perCommandMs - current.answerDelay.meanMs());
    samples.add (keys, "median_round_trip_ms", phase.medianRoundTripMs);
    samples.add (keys, "longest_round_trip_ms", phase.longestRoundTripMs);
    samples.add (keys, "cpu_s", cpuMs / 1000.0);
    // CPU time is summed over all threads, so this can pass 100: 150 ms of CPU in 100 ms of wall
    // time gives 150.
    samples.add (keys, "cpu_percent", totalMs > 0 ? 100.0 * cpuMs / totalMs : 0.0);

    if (! isReference)
        samples.add (keys, "largest_tick_gap_ms", Measure::largestGap (tickTimesMs));

    return true;
}

void UpdateBench::fail (const juce::String& why)
{
    std::cerr << "bench: " << why << std::endl;
    finished (false);
}
