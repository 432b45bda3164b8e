#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace testsupport
{
    /** Runs the message loop (timers, async calls) until the condition holds; false if it
        does not within the bound. The default, a minute, is for an event that comes in
        moments: the tests share the machine with builds and run under sanitizers. */
    inline bool runUntil (std::function<bool()> condition, int timeoutMs = 60000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }
}
