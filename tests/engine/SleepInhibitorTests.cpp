#include "RecordingLog.h"
#include "SleepInhibitor.h"
#include "SleepRequests.h"

#include "UpdateTestSupport.h"

#include <gtest/gtest.h>
#include <simunit_control.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace
{
    // What the inhibitors asked of the system, with the unit's counters and the thread at that moment.
    struct SystemCallRecord
    {
        juce::String call;
        simunit_stats unit;
        std::thread::id thread;
        pid_t threadInKernel;
    };

    // The state the test and the threads that call the system share, all of it under recordLock.
    std::mutex recordLock;
    std::vector<SystemCallRecord> systemCallRecords;
    bool systemHasProcessRequest = true;
    constexpr std::intptr_t handleGiven = 42;

    // While set, the system's answer to the request waits until the test lets it go.
    bool holdAnswers = false;
    std::condition_variable answersReleased;

    void record (const juce::String& call)
    {
        SystemCallRecord entry { call, {}, std::this_thread::get_id(), (pid_t) syscall (SYS_gettid) };
        simunit_get_stats (&entry.unit);
        const std::lock_guard<std::mutex> lock (recordLock);
        systemCallRecords.push_back (entry);
    }

    std::vector<SystemCallRecord> records()
    {
        const std::lock_guard<std::mutex> lock (recordLock);
        return systemCallRecords;
    }

    std::string callsSoFar()
    {
        juce::StringArray calls;

        for (auto& entry : records())
            calls.add (entry.call);

        return calls.joinIntoString (", ").toStdString();
    }

    // The request is made on a thread of its own: its call is recorded a moment later.
    bool callsBecome (const std::string& expected, int timeoutMs = 60000)
    {
        return testsupport::runUntil ([&] { return callsSoFar() == expected; }, timeoutMs);
    }

    // Runs the message loop, which issues the first command, until the unit has the frames.
    bool unitReceives (juce::uint8 code, juce::uint64 count)
    {
        return testsupport::runUntil ([=]
        {
            simunit_stats unit {};
            simunit_get_stats (&unit);
            return unit.frames_by_code[code] >= count;
        }, 60000);
    }

    bool threadHasEnded (pid_t threadInKernel)
    {
        return ! juce::File ("/proc/self/task/" + juce::String (threadInKernel)).exists();
    }

    const SleepInhibitor::SystemCalls recordingCalls {
        []
        {
            const std::lock_guard<std::mutex> lock (recordLock);
            return systemHasProcessRequest;
        },
        []
        {
            record ("take");
            std::unique_lock<std::mutex> lock (recordLock);
            answersReleased.wait (lock, [] { return ! holdAnswers; });
            return SleepInhibitor::Request { true, handleGiven, "test lock" };
        },
        [] (const SleepInhibitor::Request& taken) { record (taken.handle == handleGiven ? "release" : "release of another handle"); },
        [] (bool keep)
        {
            record (keep ? "keep thread" : "stop keeping thread");
            return true;
        }
    };

}

class SleepInhibitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::MessageManager::getInstance();
        startAfresh();
    }

    void TearDown() override
    {
        endRequests();
    }

    // Every case, and every path of one, has sleep requests of its own, whose thread has ended
    // before the next begins.
    void startAfresh (SleepInhibitor::SystemCalls calls = recordingCalls)
    {
        endRequests();
        simunit_reset();
        simunit_set_answer_delay_ms (1);

        {
            const std::lock_guard<std::mutex> lock (recordLock);
            systemCallRecords.clear();
            systemHasProcessRequest = true;
        }

        log.events.clear();
        sleepRequests = std::make_unique<SleepRequests> (calls);
    }

    void endRequests()
    {
        owner.controller.reset();
        letAnswersGo();
        sleepRequests.reset();
    }

    static void holdTheAnswers()
    {
        const std::lock_guard<std::mutex> lock (recordLock);
        holdAnswers = true;
    }

    static void setSystemHasProcessRequest (bool has)
    {
        const std::lock_guard<std::mutex> lock (recordLock);
        systemHasProcessRequest = has;
    }

    void startUpdate (int dataLines = 20)
    {
        owner.start (testsupport::catalogueWith (testsupport::imageOfDataLines (dataLines)), &log, *sleepRequests);
    }

    static void letAnswersGo()
    {
        {
            const std::lock_guard<std::mutex> lock (recordLock);
            holdAnswers = false;
        }

        answersReleased.notify_all();
    }

    RecordingLog log;
    std::unique_ptr<SleepRequests> sleepRequests;
    // Keeps the controller after its page, so that what the end itself releases shows.
    testsupport::RecordingOwner owner { testsupport::RecordingOwner::Destroys::never };
};

TEST_F (SleepInhibitorTest, EachInhibitorHoldsARequestOfItsOwnUntilItGoes)
{
    {
        SleepInhibitor inhibitor (*sleepRequests, &log);
        inhibitor.waitForAnswer (60000);
        EXPECT_EQ (callsSoFar(), "take");
    }

    EXPECT_EQ (callsSoFar(), "take, release");
    EXPECT_EQ (log.eventsMentioning ("sleep inhibitor"), juce::StringArray ({ "Sleep inhibitor taken: test lock", "Sleep inhibitor released: test lock" }));

    // Two updates side by side: each keeps the computer awake by itself.
    {
        SleepInhibitor first (*sleepRequests);
        SleepInhibitor second (*sleepRequests);
        first.waitForAnswer (60000);
        second.waitForAnswer (60000);
        EXPECT_EQ (callsSoFar(), "take, release, take, take");
    }

    EXPECT_EQ (callsSoFar(), "take, release, take, take, release, release");
}

// The inhibitor goes on the worker, which the message thread waits for: it must never wait for
// a system that has not answered. What the system gives later is given back at once.
TEST_F (SleepInhibitorTest, AnInhibitorThatGoesBeforeTheSystemAnswersDoesNotWaitForIt)
{
    holdTheAnswers();

    {
        SleepInhibitor inhibitor (*sleepRequests, &log);
        ASSERT_TRUE (callsBecome ("take"));
        SleepInhibitor goneBeforeItsTurn (*sleepRequests);
    } // returns although the answer is held for as long as this test likes

    EXPECT_EQ (callsSoFar(), "take");
    letAnswersGo();
    EXPECT_TRUE (callsBecome ("take, release")) << "the late answer is given back";
    EXPECT_EQ (log.eventsMentioning ("sleep inhibitor").size(), 1) << log.events.joinIntoString ("\n");

    // The next request is the next the system sees: none for the inhibitor that went before its turn.
    {
        SleepInhibitor next (*sleepRequests);
        next.waitForAnswer (60000);
    }

    EXPECT_EQ (callsSoFar(), "take, release, take, release");
}

// The program's quit: the sleep requests go after every inhibitor, while the system may still
// be answering one of them. They wait for that answer, give it back and leave no thread.
TEST_F (SleepInhibitorTest, TheRequestsEndWithTheCallInProgressAndAskNothingMore)
{
    holdTheAnswers();

    {
        SleepInhibitor answeredLate (*sleepRequests);
        ASSERT_TRUE (callsBecome ("take"));
        SleepInhibitor neverAskedFor (*sleepRequests);
    }

    std::thread quit ([this]
    {
        sleepRequests.reset();
        record ("requests ended");
    });

    // However long this waits, the end waits for the held answer.
    EXPECT_FALSE (callsBecome ("take, requests ended", 500));
    letAnswersGo();
    quit.join();

    const auto calls = records();
    ASSERT_EQ (callsSoFar(), "take, release, requests ended") << "only the request in progress, given back before the end";
    EXPECT_EQ (calls[0].thread, calls[1].thread) << "given back as it came";
    // The kernel removes a joined thread a moment after the join has returned.
    EXPECT_TRUE (testsupport::runUntil ([&] { return threadHasEnded (calls[0].threadInKernel); }, 60000)) << "no thread is left";
}

TEST_F (SleepInhibitorTest, WithoutAProcessRequestEachInhibitorKeepsItsOwnThreadAwake)
{
    setSystemHasProcessRequest (false);

    std::thread ([this]
    {
        SleepInhibitor inhibitor (*sleepRequests, &log);
        SleepInhibitor second (*sleepRequests);
    }).join();

    const auto calls = records();
    ASSERT_EQ (callsSoFar(), "keep thread, keep thread, stop keeping thread, stop keeping thread");
    EXPECT_EQ (calls.front().thread, calls.back().thread) << "released by the thread that set it";
    EXPECT_NE (calls.front().thread, std::this_thread::get_id());
    EXPECT_EQ (log.eventsMentioning ("sleep inhibitor").size(), 2);
}

TEST_F (SleepInhibitorTest, AWholeUpdateHoldsTheRequestFromTheOpenedUnitToItsLastCommand)
{
    startUpdate();

    ASSERT_TRUE (owner.waitForTheEnd());
    ASSERT_EQ (owner.finishedPages, 1);

    const auto calls = records();
    ASSERT_EQ (callsSoFar(), "take, release");
    EXPECT_EQ (calls[0].unit.open_handles, 1u) << "asked for once the unit was opened";
    EXPECT_EQ (calls[0].unit.commands, 0u) << "taken before the first command";
    EXPECT_EQ (calls[1].unit.start_requests, 1u) << "held up to the last command";
}

TEST_F (SleepInhibitorTest, TheFirstCommandWaitsForTheSystemsAnswerOnlyBriefly)
{
    holdTheAnswers();
    startUpdate();

    // The system has not answered yet, and after a short wait the unit has its identify
    // command all the same.
    ASSERT_TRUE (unitReceives (CommandTable::identify, 1));
    EXPECT_TRUE (callsBecome ("take"));

    letAnswersGo();
    ASSERT_TRUE (owner.waitForTheEnd());
    EXPECT_EQ (owner.finishedPages, 1);
    EXPECT_EQ (callsSoFar(), "take, release");
}

TEST_F (SleepInhibitorTest, TheRequestEndsWithTheUpdateOnEveryPath)
{
    struct Path
    {
        const char* name;
        std::function<void (testsupport::RecordingOwner&)> end;
    };

    const std::vector<Path> paths {
        { "error page, the controller kept by its owner", [] (testsupport::RecordingOwner& ending)
          {
              simunit_set_unplug_after (5);
              ASSERT_TRUE (ending.waitForTheEnd());
              ASSERT_EQ (ending.errorPages, 1);
              ASSERT_TRUE (callsBecome ("take, release"));
              EXPECT_TRUE (ending.controller != nullptr);
          } },
        { "controller destroyed in the middle of programming", [] (testsupport::RecordingOwner& ending)
          {
              simunit_set_answer_delay_ms (5);
              ASSERT_TRUE (unitReceives (CommandTable::program, 3));
              ending.controller.reset();
          } },
        { "controller destroyed before the request was answered", [] (testsupport::RecordingOwner& ending)
          {
              holdTheAnswers();
              ASSERT_TRUE (unitReceives (CommandTable::identify, 1));
              // JUCE's Thread::launch races its own short-lived thread's lock: a plain thread.
              ending.controller.reset();
              letAnswersGo();
          } },
    };

    for (auto& path : paths)
    {
        SCOPED_TRACE (path.name);
        startAfresh();
        startUpdate (400);
        path.end (owner);

        ASSERT_TRUE (callsBecome ("take, release"));
        const auto calls = records();
        EXPECT_EQ (calls[1].unit.start_requests, 0u);

        if (log.eventsMentioning ("given up").isEmpty())
        {
            EXPECT_EQ (log.eventsMentioning ("sleep inhibitor"), juce::StringArray ({ "Sleep inhibitor taken: test lock", "Sleep inhibitor released: test lock" }));
        }
    }
}

TEST_F (SleepInhibitorTest, AnUpdateGoesOnWhenTheSystemHasNothingToTake)
{
    startAfresh (SleepInhibitor::SystemCalls {
        [] { return true; },
        [] { return SleepInhibitor::Request { false, -1, "no system bus (test)" }; },
        [] (const SleepInhibitor::Request&) { record ("release"); },
        [] (bool) { return false; } });

    startUpdate();
    ASSERT_TRUE (owner.waitForTheEnd());
    EXPECT_EQ (owner.finishedPages, 1);
    EXPECT_EQ (callsSoFar(), "") << "nothing taken, so nothing released";
    EXPECT_EQ (log.eventsMentioning ("sleep inhibitor"), juce::StringArray ({ "No sleep inhibitor taken: no system bus (test)" }));
}
