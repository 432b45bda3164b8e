#include "UpdateSession.h"

#include "HexRecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

/*  The update's protocol as scripts of events on a virtual clock: no device, no thread, no
    real time. Every time-out is exact to the millisecond. */

namespace
{
    using Action = UpdateSession::Action;
    using TimeMs = UpdateSession::TimeMs;
    using Bytes = std::vector<juce::uint8>;
    using testsupport::recordLine;

    const juce::String noResponse ("There was no response from device");

    // Ext, eight data lines, EOF: ten lines, five program commands.
    std::string smallImage()
    {
        auto text = recordLine (4, 0, { 0x00, 0x00 });

        for (int i = 0; i < 8; ++i)
            text += recordLine (0, (juce::uint16) (i * 16), Bytes (16, (juce::uint8) i));

        return text + recordLine (1, 0, {});
    }

    constexpr int programCommandsOfSmallImage = 5;

    FirmwareCatalogue catalogueWith (std::string text)
    {
        auto shared = std::make_shared<std::string> (std::move (text));
        return [shared] (juce::uint8 major, juce::uint8 minor)
        {
            return (major == 4 || major == 5) && minor == 1 ? FirmwareImage { shared->data(), shared->size(), "small.hex" }
                                                            : FirmwareImage {};
        };
    }

    // An answer's frame content: the payload and its CRC, low byte first.
    Bytes answer (Bytes payload)
    {
        const auto crc = FrameCodec::frameCrc (payload.data(), payload.size());
        payload.push_back ((juce::uint8) (crc & 0xff));
        payload.push_back ((juce::uint8) (crc >> 8));
        return payload;
    }

    const Bytes identifyAnswer = answer ({ 1, 4, 1 });
    const Bytes eraseAnswer = answer ({ 2 });
    const Bytes programAnswer = answer ({ 3 });

    // Drives a session and records everything it does. The session's own send actions are
    // written at once unless a script holds them.
    struct Script
    {
        explicit Script (FirmwareCatalogue catalogue = catalogueWith (smallImage()))
            : session (std::move (catalogue), 0, true) {}

        struct Sent
        {
            juce::uint8 code;
            TimeMs at;
        };

        void collect()
        {
            std::vector<Action> actions;

            for (session.takeActions (actions); ! actions.empty(); session.takeActions (actions))
            {
                for (auto& action : actions)
                {
                    if (ended && action.type != Action::Type::log)
                        afterEnd.add (juce::String ((int) action.type) + " " + action.text);

                    switch (action.type)
                    {
                        case Action::Type::send:
                        {
                            // The code is the frame's first content byte, behind report ID and SOH
                            // and a DLE if it needed one.
                            const auto code = action.frame[2] == FrameCodec::dle ? action.frame[3] : action.frame[2];
                            sent.push_back ({ code, now });

                            if (writesFail)
                                session.frameWritten (false, now);
                            else
                                session.frameWritten (true, now);

                            break;
                        }

                        case Action::Type::status:   statuses.add (action.text); break;
                        case Action::Type::progress: progress.push_back (action.fraction); break;
                        case Action::Type::log:      logs.add (action.text); break;
                        case Action::Type::end:
                            ended = true;
                            succeeded = action.succeeded;
                            endedAt = now;
                            break;
                    }
                }
            }
        }

        void open()                     { session.unitOpened (now); collect(); }
        void give (const Bytes& frame)  { session.answerReceived (frame.data(), frame.size(), now); collect(); }
        void gone()                     { session.unitGone (now); collect(); }
        void at (TimeMs time)           { now = time; session.advanceTo (now); collect(); }

        // Lets time pass to the session's next deadline, as the link's read would.
        bool toNextDeadline()
        {
            const auto deadline = session.nextDeadline();

            if (deadline == UpdateSession::noDeadline)
                return false;

            at (deadline);
            return true;
        }

        int countSent (juce::uint8 code) const
        {
            return (int) std::count_if (sent.begin(), sent.end(), [code] (const Sent& s) { return s.code == code; });
        }

        juce::uint8 lastSent() const { return sent.empty() ? 0 : sent.back().code; }

        // Answers every command properly until the update ends.
        void answerEverything()
        {
            for (int step = 0; step < 100000 && ! ended; ++step)
            {
                switch (lastSent())
                {
                    case UpdateSession::identify: give (identifyAnswer); break;
                    case UpdateSession::erase:    give (eraseAnswer); break;
                    case UpdateSession::program:  give (programAnswer); break;
                    default:                      toNextDeadline(); break;
                }
            }
        }

        UpdateSession session;
        TimeMs now = 0;
        bool writesFail = false;
        std::vector<Sent> sent;
        juce::StringArray statuses, logs, afterEnd;
        std::vector<double> progress;
        bool ended = false, succeeded = false;
        TimeMs endedAt = -1;
    };
}

//==============================================================================
TEST (UpdateSessionAnswerTable, EachAnswerIsHandledByWhatIsAwaitedAndItsCode)
{
    using H = UpdateSession::AnswerHandling;
    using W = UpdateSession::Awaiting;
    constexpr auto act = H::actOn, show = H::reportOnly, stale = H::ignore, fail = H::fail;

    struct Row
    {
        W awaiting;
        H byCode[5]; // identify, erase, program, verify, startApplication
    };

    const Row rows[] = {
        { W::identifyAnswer, { act, stale, stale, show, stale } },
        { W::eraseAnswer,    { act, act,   stale, show, stale } },
        { W::programAnswer,  { act, act,   act,   show, stale } },
        // Once the image is acknowledged to its end only identify (which erases) moves it on.
        { W::start,          { act, stale, stale, show, stale } },
    };

    for (const auto& row : rows)
    {
        for (int code = 1; code <= 5; ++code)
            EXPECT_EQ (UpdateSession::handlingOf (row.awaiting, (juce::uint8) code), row.byCode[code - 1])
                << "awaiting " << (int) row.awaiting << ", code " << code;

        for (const juce::uint8 unknown : { 0x00, 0x06, 0x7f, 0xff })
            EXPECT_EQ (UpdateSession::handlingOf (row.awaiting, unknown), fail) << "awaiting " << (int) row.awaiting << ", code " << (int) unknown;
    }
}

//==============================================================================
TEST (UpdateSession, AWholeUpdateSucceedsOnlyOnceTheStartIsWritten)
{
    Script script;
    script.open();
    EXPECT_EQ (script.statuses, juce::StringArray ({ "Device connected", "Checking device..." }));
    ASSERT_EQ (script.lastSent(), UpdateSession::identify);

    script.give (identifyAnswer);
    script.give (eraseAnswer);
    EXPECT_EQ (script.statuses, juce::StringArray ({ "Device connected", "Checking device...", "Erasing...", "Programming..." }));

    for (int n = 1; n < programCommandsOfSmallImage; ++n)
        script.give (programAnswer);

    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.countSent (UpdateSession::startApplication), 0);

    // The last answer: the start goes out, and only its write ends the update.
    script.writesFail = false;
    script.session.answerReceived (programAnswer.data(), programAnswer.size(), script.now);
    std::vector<Action> actions;
    script.session.takeActions (actions);

    const auto start = std::find_if (actions.begin(), actions.end(), [] (const Action& a) { return a.type == Action::Type::send; });
    ASSERT_NE (start, actions.end());
    EXPECT_EQ (Bytes (start->frame, start->frame + start->frameLength), Bytes ({ 0x00, 0x01, 0x05, 0xa5, 0x50, 0x04 }));
    EXPECT_TRUE (std::none_of (actions.begin(), actions.end(), [] (const Action& a) { return a.type == Action::Type::end; }));

    for (const auto& action : actions)
        if (action.type == Action::Type::progress)
            script.progress.push_back (action.fraction);

    EXPECT_EQ (script.session.getPhase(), UpdateSession::Phase::starting);

    script.session.frameWritten (true, script.now);
    script.collect();
    EXPECT_TRUE (script.ended && script.succeeded);

    EXPECT_EQ (script.countSent (UpdateSession::program), programCommandsOfSmallImage);
    ASSERT_FALSE (script.progress.empty());
    EXPECT_DOUBLE_EQ (script.progress.front(), 2.0 / 10.0);
    EXPECT_DOUBLE_EQ (script.progress.back(), 1.0);
    EXPECT_FALSE (script.statuses.contains ("Not a valid hex file.")) << "the normal end of the image is no error";
}

// Each command's attempts and time-out, counted on the virtual clock: the last attempt is
// waited out too, and the update fails exactly then.
TEST (UpdateSession, EachCommandIsSentItsAttemptsThenTheUpdateFailsAtTheLastTimeOut)
{
    struct Case
    {
        juce::uint8 silentFor;
        std::function<void (Script&)> reach;
    };

    const Case cases[] = {
        { UpdateSession::identify, [] (Script&) {} },
        { UpdateSession::erase,    [] (Script& s) { s.give (identifyAnswer); } },
        { UpdateSession::program,  [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); } },
    };

    for (const auto& c : cases)
    {
        const auto attempts = UpdateSession::attemptsOf (c.silentFor);
        SCOPED_TRACE (UpdateSession::nameOfCommand (c.silentFor).toStdString());

        Script script;
        script.now = 1000;
        script.open();
        c.reach (script);

        const auto firstSend = script.sent.size() - 1;
        const auto sentAt = script.now;

        for (int k = 1; k < attempts.count; ++k)
        {
            script.at (sentAt + k * attempts.timeoutMs - 1);
            EXPECT_EQ ((int) (script.sent.size() - firstSend), k) << "re-sent early";
            script.at (sentAt + k * attempts.timeoutMs);
            EXPECT_EQ ((int) (script.sent.size() - firstSend), k + 1);
            EXPECT_EQ (script.lastSent(), c.silentFor);
        }

        const auto lastTimeOut = sentAt + attempts.count * attempts.timeoutMs;
        script.at (lastTimeOut - 1);
        EXPECT_FALSE (script.ended) << "the last attempt has its own time-out";

        script.at (lastTimeOut);
        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);
        EXPECT_TRUE (script.logs.contains ("No response to " + UpdateSession::nameOfCommand (c.silentFor)
                                           + " after " + juce::String (attempts.count) + " attempts"));
        EXPECT_EQ (script.session.nextDeadline(), UpdateSession::noDeadline);
    }
}

TEST (UpdateSession, AnAnswerToTheLastAttemptJustBeforeItsTimeOutStillCounts)
{
    for (const auto command : { UpdateSession::identify, UpdateSession::erase, UpdateSession::program })
    {
        SCOPED_TRACE (UpdateSession::nameOfCommand (command).toStdString());
        Script script;
        script.open();

        if (command != UpdateSession::identify)
            script.give (identifyAnswer);

        if (command == UpdateSession::program)
            script.give (eraseAnswer);

        const auto attempts = UpdateSession::attemptsOf (command);

        while (script.countSent (command) < attempts.count)
            ASSERT_TRUE (script.toNextDeadline());

        script.at (script.sent.back().at + attempts.timeoutMs - 1);
        ASSERT_FALSE (script.ended);

        script.answerEverything();
        EXPECT_TRUE (script.succeeded);
        EXPECT_FALSE (script.statuses.contains (noResponse));
    }
}

TEST (UpdateSession, WithoutTheUnitTheUpdateFailsWhenItsWaitIsOver)
{
    Script script;

    // Answers before the unit is open answer nothing that was asked.
    script.give (identifyAnswer);
    script.give (answer ({ 9 }));
    EXPECT_TRUE (script.sent.empty());
    EXPECT_FALSE (script.ended);

    script.at (UpdateSession::unitWaitMs - 1);
    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.session.nextDeadline(), UpdateSession::unitWaitMs);

    script.at (UpdateSession::unitWaitMs);
    EXPECT_TRUE (script.ended && ! script.succeeded);
    EXPECT_TRUE (script.statuses.isEmpty());

    // A unit that appears afterwards is never identified.
    script.open();
    EXPECT_TRUE (script.sent.empty());
    EXPECT_TRUE (script.afterEnd.isEmpty());
}

// A unit that is gone ends the update at once, whatever was awaited.
TEST (UpdateSession, AUnitThatIsGoneEndsTheUpdateAtOnceInEveryPhase)
{
    const std::vector<std::pair<const char*, std::function<void (Script&)>>> phases {
        { "identifying", [] (Script&) {} },
        { "erasing", [] (Script& s) { s.give (identifyAnswer); } },
        { "programming", [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); } },
        { "writes failing while programming", [] (Script& s)
          {
              s.give (identifyAnswer);
              s.give (eraseAnswer);
              s.writesFail = true;
              s.at (s.now + 5000); // a failed write is an attempt all the same
          } },
    };

    for (const auto& [name, reach] : phases)
    {
        SCOPED_TRACE (name);
        Script script;
        script.open();
        reach (script);
        ASSERT_FALSE (script.ended);

        const auto sentBefore = script.sent.size();
        script.gone();
        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.endedAt, script.now);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);

        // Nothing more, whatever comes.
        script.give (programAnswer);
        script.give (identifyAnswer);
        script.at (script.now + 60000);
        EXPECT_EQ (script.sent.size(), sentBefore);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }
}

//==============================================================================
// Late, repeated and stale answers, each as the answer table says.
TEST (UpdateSession, LateRepeatedAndStaleAnswersMoveTheUpdateAsTheTableSays)
{
    struct Case
    {
        const char* name;
        std::function<void (Script&)> play;
        std::function<void (const Script&)> check;
    };

    const std::vector<Case> cases {
        { "an erase answer while identify waits is stale: identify is sent again",
          [] (Script& s) { s.give (eraseAnswer); s.at (s.now + 200); },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (UpdateSession::identify), 2);
              EXPECT_EQ (s.countSent (UpdateSession::program), 0);
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x02 out of turn, awaiting identify, ignored"));
          } },
        { "a program answer while erase waits is stale",
          [] (Script& s) { s.give (identifyAnswer); s.give (programAnswer); },
          [] (const Script& s) { EXPECT_EQ (s.countSent (UpdateSession::program), 0); } },
        { "a late identify answer while programming erases and starts the image again",
          [] (Script& s)
          {
              s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer);
              s.give (identifyAnswer);
              s.give (programAnswer); // belongs to the pass before: stale while erase waits
          },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (UpdateSession::erase), 2);
              EXPECT_EQ (s.lastSent(), UpdateSession::erase);
              EXPECT_EQ (s.session.getPhase(), UpdateSession::Phase::erasing);
          } },
        { "a repeated erase answer starts the records again",
          [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer); s.give (eraseAnswer); },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (UpdateSession::program), 4);
              EXPECT_EQ (s.statuses.size(), 5); // "Programming..." again
          } },
        { "a verify answer shows its CRC bytes and the attempts go on",
          [] (Script& s) { s.give (answer ({ 4, 0xff, 0x05 })); s.give (answer ({ 4, 0, 0 })); s.at (s.now + 200); },
          [] (const Script& s)
          {
              EXPECT_TRUE (s.statuses.contains ("CRC: -1.5"));
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], "Verification passed successfully");
              EXPECT_EQ (s.countSent (UpdateSession::identify), 2);
          } },
        { "a start answer is stale",
          [] (Script& s) { s.give (answer ({ 5 })); },
          [] (const Script& s) { EXPECT_FALSE (s.ended); EXPECT_EQ (s.session.getPhase(), UpdateSession::Phase::identifying); } },
        { "an answer with an unknown code fails the update",
          [] (Script& s) { s.give (identifyAnswer); s.give (answer ({ 7 })); s.give (eraseAnswer); },
          [] (const Script& s)
          {
              EXPECT_TRUE (s.ended && ! s.succeeded);
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], noResponse);
              EXPECT_EQ (s.countSent (UpdateSession::program), 0) << "nothing after the end";
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x02 after the update had failed, ignored"));
          } },
        { "a bootloader version without an image fails without a status",
          [] (Script& s) { s.give (answer ({ 1, 4, 2 })); },
          [] (const Script& s)
          {
              EXPECT_TRUE (s.ended && ! s.succeeded);
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], "Checking device...");
              EXPECT_EQ (s.countSent (UpdateSession::erase), 0);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Script script;
        script.open();
        c.play (script);
        c.check (script);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }
}

TEST (UpdateSession, AnImageThatIsNotAllRecordsFailsAndNeverStartsTheUnit)
{
    const auto ext = recordLine (4, 0, { 0x00, 0x00 });
    const auto data = recordLine (0, 0x0100, { 1, 2, 3, 4, 5, 6, 7, 8 });
    const auto eof = recordLine (1, 0, {});

    for (const auto& image : { ext + data + "\r\n" + data + eof, std::string ("\r\n"), ext + recordLine (0, 0x0200, Bytes (600, 0x10)) + eof })
    {
        Script script (catalogueWith (image));
        script.open();
        script.answerEverything();

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], "Not a valid hex file.");
        EXPECT_EQ (script.countSent (UpdateSession::startApplication), 0);
    }
}

//==============================================================================
// Whatever the unit does, every update ends, succeeded or failed, within the longest time
// its commands may take; nothing happens after the end; success only with the start written.
TEST (UpdateSession, EveryScriptEndsAndNothingHappensAfterTheEnd)
{
    const Bytes answers[] = { identifyAnswer, eraseAnswer, programAnswer, answer ({ 4, 0, 0 }), answer ({ 5 }),
                              answer ({ 1, 5, 1 }), answer ({ 9 }) };

    // The longest any command waits: its attempts times its time-out.
    TimeMs longestWait = 0;

    for (juce::uint8 code = UpdateSession::identify; code <= UpdateSession::startApplication; ++code)
        longestWait = juce::jmax<TimeMs> (longestWait, UpdateSession::attemptsOf (code).count * UpdateSession::attemptsOf (code).timeoutMs);

    for (unsigned seed = 1; seed <= 300; ++seed)
    {
        SCOPED_TRACE (seed);
        std::mt19937 random (seed);
        Script script;
        script.open();

        int answersGiven = 0;
        TimeMs lastAnswerAt = script.now;

        while (! script.ended)
        {
            const auto choice = random() % 12;

            if (choice < 7 && answersGiven < 200)
            {
                // Mostly the proper answer, now and then another one.
                const auto proper = (int) script.lastSent() - 1;
                script.give (random() % 4 != 0 && proper >= 0 && proper < 3 ? answers[proper] : answers[random() % 7]);
                ++answersGiven;
                lastAnswerAt = script.now;
            }
            else if (choice < 8)
            {
                script.gone();
            }
            else
            {
                ASSERT_TRUE (script.toNextDeadline()) << "waits for nothing before its end";
            }

            ASSERT_LE (script.now - lastAnswerAt, longestWait) << "a command waited longer than its attempts";
        }

        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");

        if (script.succeeded)
        {
            EXPECT_EQ (script.lastSent(), UpdateSession::startApplication);
        }
        else
        {
            EXPECT_EQ (script.countSent (UpdateSession::startApplication), 0);
        }

        // Once ended, nothing moves.
        const auto sentAtEnd = script.sent.size();
        script.give (identifyAnswer);
        script.at (script.now + longestWait);
        script.gone();
        EXPECT_EQ (script.sent.size(), sentAtEnd);
        EXPECT_TRUE (script.afterEnd.isEmpty());
    }
}
