#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "../common/MessageLoop.h"

// The tests run on this thread, which is also JUCE's message thread.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto result = RUN_ALL_TESTS();

    // One-shot timers still pending (a window's size hints, after 100 ms) delete themselves
    // when they fire: let them, so that the leak check at exit finds nothing left. One
    // started now, with a longer delay, fires after all of them, however busy the machine.
    bool lastTimerFired = false;
    juce::Timer::callAfterDelay (200, [&lastTimerFired] { lastTimerFired = true; });
    testsupport::runUntil ([&lastTimerFired] { return lastTimerFired; });
    return result;
}
