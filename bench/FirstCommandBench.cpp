/*  first_command_bench [--runs N] [--inhibitor system|none]

    Whether asking the system to stay awake holds back the controller's first command:
    N small updates through the simulated unit, each timed from the controller's start to
    the unit's opening, to the system's answer about the sleep inhibitor and to the unit's
    receipt of the identify command. "system" asks the system as the program does (on
    Linux, logind on the bus that DBUS_SYSTEM_BUS_ADDRESS names); "none" stands in a system
    that has nothing to take. Prints one JSON line per update; bench/first_command_delay.py
    runs it against a logind stand-in, without a bus and without an inhibitor, and sums up.
*/

#include "SleepRequests.h"
#include "UpdateTestSupport.h"

#include <simunit_control.h>

#include <iostream>

namespace
{
    struct TimingLog : public UpdateLog
    {
        void addEvent (const juce::String& text) override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            const juce::ScopedLock sl (lock);

            if (text.startsWith ("Device found"))
                openedMs = now;
            else if (text.containsIgnoreCase ("sleep inhibitor taken"))
            {
                answeredMs = now;
                answer = text;
            }
        }

        juce::CriticalSection lock;
        double openedMs = 0.0, answeredMs = 0.0;
        juce::String answer;
    };

    double firstWriteMs()
    {
        simunit_write_entry entry {};
        return simunit_get_write (0, &entry) == 1 ? entry.time_ms : -1.0;
    }
}

int main (int argc, char** argv)
{
    const juce::StringArray args (argv + 1, argc - 1);
    const auto runsIndex = args.indexOf ("--runs");
    const auto runs = runsIndex >= 0 ? args[runsIndex + 1].getIntValue() : 30;
    const auto inhibitorIndex = args.indexOf ("--inhibitor");
    const auto inhibitor = inhibitorIndex >= 0 ? args[inhibitorIndex + 1] : juce::String ("system");

    // "none": a system that has nothing to take.
    const auto sleepCalls = inhibitor == "none" ? SleepInhibitor::SystemCalls { [] { return false; },
                                                                               [] { return SleepInhibitor::Request {}; },
                                                                               [] (const SleepInhibitor::Request&) {},
                                                                               [] (bool) { return false; } }
                                                : SleepInhibitor::systemCalls();

    juce::ScopedJuceInitialiser_GUI juce;
    const auto catalogue = testsupport::catalogueWith (testsupport::smallImage());
    SleepRequests sleepRequests (sleepCalls);
    int failures = 0;

    for (int run = 0; run < runs; ++run)
    {
        simunit_reset();
        simunit_set_answer_delay_ms (1);

        TimingLog log;
        testsupport::RecordingOwner owner (testsupport::RecordingOwner::Destroys::never);
        const auto startMs = juce::Time::getMillisecondCounterHiRes();
        owner.start (catalogue, &log, sleepRequests);

        if (! owner.waitForTheEnd())
            ++failures;

        owner.controller.reset();
        const juce::ScopedLock sl (log.lock);
        std::cout << "{\"inhibitor\": \"" << inhibitor << "\", \"opened_ms\": " << log.openedMs - startMs
                  << ", \"answered_ms\": " << (log.answeredMs > 0.0 ? log.answeredMs - startMs : -1.0)
                  << ", \"identify_ms\": " << firstWriteMs()
                  << ", \"answer\": " << juce::JSON::toString (log.answer) << "}" << std::endl;
    }

    return failures == 0 ? 0 : 1;
}
