#pragma once

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace testsupport
{
    /** For a test program whose tests start timers: the message manager exists before the
        first test (timers need it), and it and JUCE's other singletons go after the last. */
    class MessageThreadEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override { juce::MessageManager::getInstance(); }

        void TearDown() override
        {
            juce::DeletedAtShutdown::deleteAll();
            juce::MessageManager::deleteInstance();
        }
    };
}
