#pragma once

#include "BenchSamples.h"
#include "BootLoader.h"
#include "UpdateTestSupport.h"

#include <functional>

/*  Whole updates of the embedded images through the simulated unit, by the program's
    controller and by the reference host, taking turns so that both see the same load.

    Everything runs on the message thread, driven by the real dispatch loop: the
    controller's timer and worker work as they do in the program, and a busy-polling
    loop of the benchmark's own does not inflate the CPU figures.
*/
class UpdateBench
{
public:
    struct UnitVersion
    {
        juce::uint8 major, minor;
    };

    /** An image to update with: its name in the table, the unit's version and where the image comes from. */
    struct Image
    {
        juce::String name;
        UnitVersion version {};
        FirmwareCatalogue catalogue = FirmwareImages::forBootloaderVersion;
    };

    /** The unit's answer time: fixed, or drawn per answer between the two from a fixed seed. */
    struct AnswerDelay
    {
        int minimumMs = 0, maximumMs = 0;

        juce::String label() const;
        double meanMs() const { return (minimumMs + maximumMs) / 2.0; }
    };

    UpdateBench (BenchSamples& samplesToWrite, juce::Array<Image> images, juce::Array<AnswerDelay> answerDelays, int runs);
    ~UpdateBench();

    /** Starts the first update; onFinished (ok) follows on the message thread after the last. */
    void start (std::function<void (bool ok)> onFinished);

private:
    enum class Host
    {
        program,
        reference,
        pollingReference,
        bareLoop
    };

    struct Case
    {
        Image image;
        AnswerDelay answerDelay;
        Host host;
    };

    void runNextCase();
    void startControllerUpdate();
    void controllerFinished (bool ok);
    void runReferenceUpdate();
    void measureLoopCadence();
    void prepareUnit() const;
    bool report (bool ok, double totalMs, double cpuMs, const juce::Array<double>& tickTimesMs);
    void fail (const juce::String& why);

    BenchSamples& samples;
    juce::Array<Case> plan;
    int nextCase = 0;
    Case current {};
    double startMs = 0, startCpuMs = 0;
    std::unique_ptr<testsupport::RecordingOwner> owner;
    juce::Array<double> controllerTicksMs;   // of each setProgress call: one tick of the controller's timer each
    std::function<void (bool)> finished;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateBench)
};
