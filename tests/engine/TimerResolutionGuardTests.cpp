/*
 * Checks when TimerResolutionGuard asks the system to opt out and when it asks to restore. The
 * fixture swaps the system call for a recorder, which notes each request (true to opt out, false
 * to restore) with the simulated unit's counters. One test creates and ends guards directly; the
 * other two run a BootLoader against the simulated unit and look at the requests it caused. The
 * record is shared by all the tests here, so it is emptied before each one.
 */
#include "BootLoader.h"
#include "TimerResolutionGuard.h"

#include "../common/MessageLoop.h"

#include <gtest/gtest.h>
#include <simunit_control.h>

#include <vector>

namespace
{
    // What the guards asked of the system, with the unit's counters at that moment.
    struct OptOutCallRecord
    {
        bool optOut;
        simunit_stats unit;
    };

    std::vector<OptOutCallRecord> optOutCalls;

    bool recordOptOutCall (bool optOut)
    {
        OptOutCallRecord record { optOut, {} };
        // Read during the call itself, since the counters have moved on by the time a test looks
        // at the record.
        simunit_get_stats (&record.unit);
        optOutCalls.push_back (record);
        return true;
    }

    std::vector<bool> optOutsSoFar()
    {
        std::vector<bool> calls;

        for (auto& record : optOutCalls)
            calls.push_back (record.optOut);

        return calls;
    }

    struct FinishingOwner : public BootLoaderOwner
    {
        void setStatusText (const juce::String&) override {}
        void setProgress (double) override {}
        void showErrorPage() override { ++errorPages; }
        // The controller goes first and the count rises after, so a test that waits for
        // finishedPages can check the restore at once.
        void showFinishedPage() override { controller.reset(); ++finishedPages; }

        std::unique_ptr<BootLoader> controller;
        int errorPages = 0;
        int finishedPages = 0;
    };

    // Three data records and the end of file: a whole update in a few commands.
    const std::string smallImage = ":0400000001020304F2\r\n"
                                   ":0400040005060708DE\r\n"
                                   ":0400080009000A0BD6\r\n"
                                   ":00000001FF\r\n";
}

class TimerResolutionGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::MessageManager::getInstance();
        simunit_reset();
        // This flag outlives a single test, so a value left by an earlier one would carry over.
        FrameCodec::escapePending = false;
        optOutCalls.clear();
        systemCall = TimerResolutionGuard::replaceOptOutCall (recordOptOutCall);
    }

    void TearDown() override
    {
        // Guards made by later tests in this process must not reach the recorder.
        TimerResolutionGuard::replaceOptOutCall (systemCall);
    }

    TimerResolutionGuard::OptOutCall systemCall = nullptr;
};

TEST_F (TimerResolutionGuardTest, TheFirstGuardOptsOutAndTheLastOneRestores)
{
    {
        auto first = std::make_unique<TimerResolutionGuard>();
        EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true }));

        {
            TimerResolutionGuard second;
            EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true })) << "one opt-out per process, not per guard";
        }

        EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true })) << "restored while a guard still exists";

        // Guards alive go 1, 2, 1, 2, 1 and, at the closing brace, 0: only the first step up and
        // the last step down make a request.
        TimerResolutionGuard third;
        first.reset();
        EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true })) << "the guards need not end in the order they began";
    }

    EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true, false }));

    TimerResolutionGuard again;
    EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true, false, true })) << "a later update opts out again";
}

TEST_F (TimerResolutionGuardTest, AWholeUpdateRunsOptedOut)
{
    simunit_set_answer_delay_ms (1);
    // The image is built from a pointer and a size, so the lambda shares ownership of the text and
    // keeps it alive as long as the controller may ask for it.
    const auto image = std::make_shared<std::string> (smallImage);
    FinishingOwner owner;
    owner.controller = std::make_unique<BootLoader> (&owner, [image] (juce::uint8, juce::uint8)
                                                             { return FirmwareImage { image->data(), image->size() }; });

    ASSERT_TRUE (testsupport::runUntil ([&] { return owner.finishedPages + owner.errorPages > 0; }));
    ASSERT_EQ (owner.finishedPages, 1);
    // Fatal on a mismatch, as the lines below index both records.
    ASSERT_EQ (optOutsSoFar(), std::vector<bool> ({ true, false }));

    EXPECT_EQ (optOutCalls[0].unit.commands, 0u) << "opted out before the first command";
    EXPECT_EQ (optOutCalls[1].unit.start_requests, 1u) << "restored only after the last command";
    EXPECT_EQ (optOutCalls[1].unit.open_handles, 0u) << "restored only once the worker has closed the device";
}

TEST_F (TimerResolutionGuardTest, AControllerThatFindsNoUnitRestoresWhenItIsDestroyed)
{
    simunit_set_present (0);
    FinishingOwner owner;
    owner.controller = std::make_unique<BootLoader> (&owner);

    ASSERT_TRUE (testsupport::runUntil ([&] { return owner.errorPages > 0; }));
    EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true })) << "the error page keeps the controller, for RETRY";

    owner.controller.reset();
    EXPECT_EQ (optOutsSoFar(), std::vector<bool> ({ true, false }));
}
