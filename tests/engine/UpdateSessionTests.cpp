#include "SessionPass.h"
#include "UpdateSession.h"

#include "HexRecords.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>

/*  The update's protocol as scripts of events on a virtual clock: no device, no thread, no
    real time. Every time-out is exact to the millisecond. */

namespace
{
    using Action = UpdateSession::Action;
    using TimeMs = UpdateSession::TimeMs;
    using Bytes = std::vector<juce::uint8>;
    using testsupport::recordLine;

    using testsupport::catalogueWith;
    using testsupport::programCommandsOfSmallImage;
    using testsupport::smallImage;
    using testsupport::texts::noResponse;
    using Reason = UpdateSession::FailureReason;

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

    // The bytes of an answer as a read returns them: the content between SOH and EOT, with
    // every SOH, EOT and DLE in it escaped.
    Bytes onTheWire (const Bytes& content)
    {
        Bytes wire { FrameCodec::soh };

        for (auto b : content)
        {
            if (b == FrameCodec::soh || b == FrameCodec::eot || b == FrameCodec::dle)
                wire.push_back (FrameCodec::dle);

            wire.push_back (b);
        }

        wire.push_back (FrameCodec::eot);
        return wire;
    }

    Bytes damaged (Bytes content)
    {
        content.back() ^= 0x5a;
        return content;
    }

    // A unit that answers the commands it gets in order, at most once each, each answer after
    // its own delay but never before an earlier one; commands may be lost on their way in and
    // answers on their way out. Its flash is the set of records programmed since its last erase.
    struct InOrderUnit
    {
        std::function<TimeMs (int send, juce::uint8 code)> answerDelay = [] (int, juce::uint8) { return TimeMs (1); };
        std::function<bool (int send)> commandLost = [] (int) { return false; };
        std::function<bool (int send)> answerLost = [] (int) { return false; };
        std::function<bool (int send)> answerDamaged = [] (int) { return false; };
        std::function<bool (int send)> answerRepeated = [] (int) { return false; };   // breaks "at most once"
        int unplugAtSend = 0;   // the unit is gone from this send on (0: never)

        struct Due
        {
            TimeMs at;
            Bytes wire;
        };

        std::deque<Due> answers;
        std::set<Bytes> flash;
        int sends = 0;
        bool started = false, programmedAfterStart = false, gone = false;

        // A whole command, as the unit's own assembler hands it on: the payload without its CRC.
        void receive (const Bytes& payload, TimeMs now)
        {
            const auto send = ++sends;

            if (send == unplugAtSend)
                gone = true;

            if (gone || commandLost (send))
                return;

            const auto code = payload[0];

            if (started)
            {
                programmedAfterStart = true;
                return;
            }

            switch (code)
            {
                case UpdateSession::identify: reply (send, { 1, 4, 1 }, now); break;
                case UpdateSession::erase:    flash.clear(); reply (send, { 2 }, now); break;
                case UpdateSession::startApplication: started = true; break;

                case UpdateSession::program:
                    // One or two whole records: count, offset, type, data, checksum.
                    for (size_t at = 1; at < payload.size(); at += (size_t) payload[at] + 5)
                        flash.insert (Bytes (payload.begin() + (long) at, payload.begin() + (long) juce::jmin (payload.size(), at + payload[at] + 5)));

                    reply (send, { 3 }, now);
                    break;

                default: FAIL() << "unexpected command " << (int) code;
            }
        }

        void reply (int send, Bytes payload, TimeMs now)
        {
            if (answerLost (send))
                return;

            const auto at = juce::jmax (now + answerDelay (send, payload[0]), answers.empty() ? now : answers.back().at);
            const auto content = answer (std::move (payload));
            answers.push_back ({ at, onTheWire (answerDamaged (send) ? damaged (content) : content) });

            if (answerRepeated (send))
                answers.push_back (answers.back());
        }
    };

    // Runs a session with the link's own pass, on a virtual clock, and records everything it
    // does. A script gives answers and moves the clock; or a unit answers.
    struct Script
    {
        explicit Script (FirmwareCatalogue catalogue = catalogueWith (smallImage()))
            : session (std::move (catalogue), 0, true) {}

        struct Sent
        {
            juce::uint8 code;
            TimeMs at;
        };

        void open()                         { session.unitOpened (now); pass.carryOutActions(); }
        void unavailable (Reason why)       { session.unitUnavailable (why, now); pass.carryOutActions(); }
        void give (const Bytes& content)    { giveBytes (onTheWire (content)); }
        void at (TimeMs time)               { now = juce::jmax (now, time); clockStopsAt = now; pass.run(); }

        // Reads fail from now on, until the pass takes the unit for gone.
        void gone()
        {
            readsFail = true;
            clockStopsAt = UpdateSession::noDeadline;

            for (int passes = 0; passes < 1000 && ! ended; ++passes)
                pass.run();

            clockStopsAt = now;
        }

        // One pass that reads these bytes, with the clock standing still.
        void giveBytes (Bytes wire)
        {
            toRead.push_back (std::move (wire));
            clockStopsAt = now;
            pass.run();
        }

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

        // Runs the update against the unit until it ends: the pass reads the unit's answers
        // as they fall due, and the clock runs free.
        void runWith (InOrderUnit& unitToRun)
        {
            unit = &unitToRun;
            open();
            clockStopsAt = UpdateSession::noDeadline;

            for (int step = 0; step < 100000 && ! ended; ++step)
                pass.run();

            clockStopsAt = now;
        }

        UpdateSession session;
        InOrderUnit* unit = nullptr;
        TimeMs now = 0;
        bool writesFail = false;
        std::vector<Sent> sent;

        struct Written
        {
            Bytes report;
            bool afterEnd;
        };

        std::vector<Written> reports;
        juce::StringArray statuses, logs, afterEnd;
        std::vector<double> progress;
        bool ended = false, succeeded = false;
        UpdateSession::Failure failure;
        TimeMs endedAt = -1;

        // Reports that reach nobody, counted from 1 over the whole update; the write itself succeeds.
        std::function<bool (int report)> reportLost = [] (int) { return false; };

    private:
        int read (juce::uint8* buffer, size_t size, int waitMs)
        {
            const auto wanted = juce::jmin (clockStopsAt, now + waitMs);
            const auto* bytes = [&]() -> const Bytes*
            {
                if (! toRead.empty())
                    return &toRead.front();

                if (unit != nullptr && ! unit->gone && ! unit->answers.empty() && unit->answers.front().at <= wanted)
                {
                    now = juce::jmax (now, unit->answers.front().at);
                    return &unit->answers.front().wire;
                }

                return nullptr;
            }();

            if (bytes == nullptr)
            {
                if (readsFail || (unit != nullptr && unit->gone))
                    return -1;

                now = juce::jmax (now, wanted);
                return 0;
            }

            const auto length = juce::jmin (bytes->size(), size);
            std::copy (bytes->begin(), bytes->begin() + (long) length, buffer);

            if (! toRead.empty())
                toRead.pop_front();
            else
                unit->answers.pop_front();

            return (int) length;
        }

        int write (const juce::uint8* report, size_t length)
        {
            reports.push_back ({ Bytes (report, report + length), ended });

            if (reportLost ((int) reports.size()))
                return (int) length;

            if (ended)
                afterEnd.add ("a report written");

            if (writesFail)
            {
                // The pass stops at a frame's first report that fails: the code is in this one.
                sent.push_back ({ report[2] == FrameCodec::dle ? report[3] : report[2], now });
                return -1;
            }

            FrameCodec::collectFrameBytes (report + 1, (juce::uint16) (length - 1), outgoing);

            if (outgoing.inFrameComplete)
            {
                outgoing.inFrameComplete = false;
                const Bytes payload (outgoing.inFrame, outgoing.inFrame + outgoing.inFrameLength - 2);
                sent.push_back ({ payload[0], now });

                if (unit != nullptr)
                {
                    if (unit->gone)
                        return -1;

                    unit->receive (payload, now);
                }
            }

            return (int) length;
        }

        void report (const Action& action)
        {
            if (ended)
                afterEnd.add (juce::String ((int) action.type) + " " + action.text);

            switch (action.type)
            {
                case Action::Type::status:   statuses.add (action.text); break;
                case Action::Type::progress: progress.push_back (action.fraction); break;
                case Action::Type::end:
                    ended = true;
                    succeeded = action.succeeded;
                    failure = action.failure;
                    endedAt = now;
                    break;
                case Action::Type::send:
                case Action::Type::log:
                    break;
            }
        }

        // The pass's view of the script.
        struct Port : SessionPass::Port
        {
            explicit Port (Script& s) : script (s) {}

            TimeMs now() override                                           { return script.now; }
            int read (juce::uint8* buffer, size_t size, int waitMs) override { return script.read (buffer, size, waitMs); }
            int write (const juce::uint8* report, size_t length) override    { return script.write (report, length); }
            void pause (int ms) override                                    { script.now += ms; }
            juce::String describeReadFailure() override                     { return "unplugged"; }
            void log (const juce::String& text) override                    { script.logs.add (text); }
            void report (const Action& action) override                     { script.report (action); }

            Script& script;
        };

        Port port { *this };
        SessionPass pass { session, port };
        std::deque<Bytes> toRead;
        FrameCodec::ReceiveState outgoing;
        TimeMs clockStopsAt = 0;
        bool readsFail = false;
    };
}

//==============================================================================
TEST (UpdateSessionAnswerTable, EachAnswerIsHandledByThePendingCommandAndItsCode)
{
    using H = UpdateSession::AnswerHandling;
    constexpr auto act = H::actOn, show = H::reportOnly, stale = H::ignore, fail = H::fail;

    struct Row
    {
        juce::uint8 pending;
        H byCode[5]; // identify, erase, program, verify, startApplication
    };

    const Row rows[] = {
        // Identify: the first one, or the one that confirms a command sent more than once.
        { UpdateSession::identify,         { act,   stale, stale, show, stale } },
        // Once identified, an identify answer is a copy's: only the confirmation takes one.
        { UpdateSession::erase,            { stale, act,   stale, show, stale } },
        // Once programming, an erase answer is a copy's or an earlier attempt's: the unit
        // erased before it took the first record.
        { UpdateSession::program,          { stale, stale, act,   show, stale } },
        { UpdateSession::startApplication, { stale, stale, stale, show, stale } },
    };

    for (const auto& row : rows)
    {
        for (int code = 1; code <= 5; ++code)
            EXPECT_EQ (UpdateSession::handlingOf (row.pending, (juce::uint8) code), row.byCode[code - 1])
                << "pending " << (int) row.pending << ", code " << code;

        for (const juce::uint8 unknown : { 0x00, 0x06, 0x7f, 0xff })
            EXPECT_EQ (UpdateSession::handlingOf (row.pending, unknown), fail) << "pending " << (int) row.pending << ", code " << (int) unknown;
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
    script.give (programAnswer);
    ASSERT_FALSE (script.reports.empty());
    EXPECT_EQ (script.reports.back().report, Bytes ({ 0x00, 0x01, 0x05, 0xa5, 0x50, 0x04 }));
    EXPECT_FALSE (script.reports.back().afterEnd);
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
        const auto name = UpdateSession::nameOfCommand (c.silentFor);
        const auto attemptsText = juce::String (attempts.count);
        const auto secondSend = script.logs.indexOf ("Re-sent " + name + " (attempt 2 of " + attemptsText + ")");
        const auto lastSend = script.logs.indexOf ("Re-sent " + name + " (attempt " + attemptsText + " of " + attemptsText + ")");
        const auto givenUp = script.logs.indexOf ("No response to " + name + " after " + attemptsText + " attempts");
        EXPECT_TRUE (secondSend >= 0 && secondSend < lastSend && lastSend < givenUp) << script.logs.joinIntoString ("\n");
        EXPECT_LT (script.logs.size(), attempts.count + 20) << "a line per re-send, and few others";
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

// A unit that is gone ends the update as soon as its reads have failed for a moment,
// whatever was awaited, and nothing is sent again.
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
        const auto goneAt = script.now;
        script.gone();
        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_LE (script.endedAt - goneAt, SessionPass::goneAfterMs + SessionPass::pauseAfterFailedReadMs);
        EXPECT_TRUE (script.logs.contains ("Reads from the device fail: unplugged"));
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
        { "a late identify answer while programming is a copy's: programming goes on",
          [] (Script& s)
          {
              s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer);
              s.give (identifyAnswer);
              s.give (programAnswer);
          },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (UpdateSession::erase), 1);
              EXPECT_EQ (s.countSent (UpdateSession::program), 4);
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x01 out of turn, awaiting program, ignored"));
          } },
        { "a second erase answer while programming is stale: the records go on",
          [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer); s.give (eraseAnswer); },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (UpdateSession::program), 3);
              EXPECT_EQ (s.statuses.size(), 4);
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x02 out of turn, awaiting program, ignored"));
          } },
        { "after a stale erase answer the update goes on to its end, its progress never going back",
          [] (Script& s)
          {
              s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer); s.give (eraseAnswer);
              s.answerEverything();
          },
          [] (const Script& s)
          {
              EXPECT_TRUE (s.ended && s.succeeded);
              EXPECT_TRUE (std::is_sorted (s.progress.begin(), s.progress.end()));
              ASSERT_FALSE (s.progress.empty());
              EXPECT_DOUBLE_EQ (s.progress.back(), 1.0);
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

// A damaged image is found before anything is erased, wherever the damage is: the unit keeps
// what it had, and the log says which line is wrong and how.
TEST (UpdateSession, ADamagedImageIsRefusedBeforeTheErase)
{
    // Ten lines: an extended address, eight data lines, the end; five program commands.
    std::vector<std::string> lines;

    for (const auto& line : juce::StringArray::fromLines (juce::String (smallImage())))
        if (line.isNotEmpty())
            lines.push_back (line.toStdString() + "\r\n");

    ASSERT_EQ (lines.size(), 10u);
    const auto dataAt = [] (int line, Bytes data) { return recordLine (0, (juce::uint16) (line * 16), data); };
    const auto tooLong = Bytes (255, FrameCodec::dle);   // two of these escaped pass the frame buffer

    struct Case
    {
        const char* defect;
        int line;                                       // the damaged line, counted from 1
        std::function<void (std::vector<std::string>&, int)> damage;
        int loggedLine;
        const char* problem;
    };

    const auto replace = [] (std::string text) { return [text] (std::vector<std::string>& l, int at) { l[(size_t) at - 1] = text; }; };
    const auto notHex = [] (std::vector<std::string>& l, int at) { l[(size_t) at - 1].replace (9, 2, "zz"); };
    const auto wrongCount = [] (std::vector<std::string>& l, int at) { l[(size_t) at - 1][2] ^= 1; };
    const auto wrongChecksum = [] (std::vector<std::string>& l, int at) { auto& t = l[(size_t) at - 1]; t[t.size() - 3] = t[t.size() - 3] == '0' ? '1' : '0'; };
    const auto blankLine = [] (std::vector<std::string>& l, int at) { l.insert (l.begin() + at - 1, "\r\n"); };
    const auto pairTooLong = [=] (std::vector<std::string>& l, int at) { l[(size_t) at - 1] = dataAt (at, tooLong); l[(size_t) at] = dataAt (at + 1, tooLong); };

    const std::vector<Case> cases {
        { "a pair that is no hex",      1,  notHex,        1,  "character 10 is not a hexadecimal digit" },
        { "a pair that is no hex",      5,  notHex,        5,  "character 10 is not a hexadecimal digit" },
        { "a pair that is no hex",      10, notHex,        10, "character 10 is not a hexadecimal digit" },
        { "a wrong byte count",         1,  wrongCount,    1,  "byte count 3 does not match its 2 data bytes" },
        { "a wrong byte count",         5,  wrongCount,    5,  "byte count 17 does not match its 16 data bytes" },
        { "a wrong byte count",         10, wrongCount,    10, "byte count 1 does not match its 0 data bytes" },
        { "a wrong checksum",           1,  wrongChecksum, 1,  "checksum" },
        { "a wrong checksum",           5,  wrongChecksum, 5,  "checksum" },
        { "a wrong checksum",           10, wrongChecksum, 10, "checksum" },
        { "a blank line",               1,  blankLine,     1,  "blank line" },
        { "a blank line",               5,  blankLine,     5,  "blank line" },
        { "a blank line at the end",    11, blankLine,     10, "end-of-file record before the last line" },
        { "a line without a colon",     1,  replace ("020000040000FA\r\n"), 1, "does not begin with ':'" },
        { "an end-of-file record first", 1, replace (recordLine (1, 0, {})), 1, "end-of-file record before the last line" },
        { "an end-of-file record midway", 5, replace (recordLine (1, 0, {})), 5, "end-of-file record before the last line" },
        { "no end-of-file record",      10, replace (dataAt (9, Bytes (16, 0x99))), 10, "the last line is not the end-of-file record" },
        { "two end-of-file records",    9,  replace (recordLine (1, 0, {})), 9, "end-of-file record before the last line" },
        { "the first command too long", 1,  pairTooLong,   1,  "the program command of lines 1 and 2 does not fit the frame buffer" },
        { "a middle command too long",  5,  pairTooLong,   5,  "the program command of lines 5 and 6 does not fit the frame buffer" },
        { "the last data too long",     7,  pairTooLong,   7,  "the program command of lines 7 and 8 does not fit the frame buffer" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.defect) + " at line " + juce::String (c.line));
        auto damaged = lines;
        c.damage (damaged, c.line);
        std::string image;

        for (const auto& line : damaged)
            image += line;

        Script script (catalogueWith (image));
        script.open();
        script.answerEverything();

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.failure.reason, Reason::badImage);
        EXPECT_EQ (script.countSent (UpdateSession::erase), 0);
        EXPECT_EQ (script.countSent (UpdateSession::program), 0);
        EXPECT_EQ (script.lastSent(), UpdateSession::identify);
        EXPECT_FALSE (script.statuses.contains (testsupport::texts::erasing));
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], "Not a valid hex file.");

        const auto damage = std::find_if (script.logs.begin(), script.logs.end(),
                                          [] (const juce::String& line) { return line.startsWith ("The firmware image is damaged"); });
        ASSERT_NE (damage, script.logs.end()) << script.logs.joinIntoString ("\n");
        EXPECT_TRUE (damage->startsWith ("The firmware image is damaged at line " + juce::String (c.loggedLine) + ": ")
                     && damage->contains (c.problem)) << *damage;
    }
}

// Every way an update fails ends with the reason the user is told.
TEST (UpdateSession, EachFailureSaysWhy)
{
    struct Case
    {
        const char* name;
        std::function<void (Script&)> play;
        Reason reason;
        const char* version;
    };

    const std::vector<Case> cases {
        { "a silent unit", [] (Script& s) { s.open(); while (! s.ended && s.toNextDeadline()) {} }, Reason::noResponse, "" },
        { "an unknown answer", [] (Script& s) { s.open(); s.give (identifyAnswer); s.give (answer ({ 7 })); }, Reason::noResponse, "" },
        { "unplugged while erasing", [] (Script& s) { s.open(); s.give (identifyAnswer); s.gone(); }, Reason::unitGone, "" },
        { "a version without an image", [] (Script& s) { s.open(); s.give (answer ({ 1, 4, 2 })); }, Reason::noFirmwareForVersion, "4.2" },
        { "no unit", [] (Script& s) { s.at (UpdateSession::unitWaitMs); }, Reason::noUnit, "" },
        { "several units", [] (Script& s) { s.unavailable (Reason::severalUnits); }, Reason::severalUnits, "" },
        { "the unit in use", [] (Script& s) { s.unavailable (Reason::unitInUse); }, Reason::unitInUse, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Script script;
        c.play (script);

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.failure.reason, c.reason);
        EXPECT_EQ (script.failure.bootloaderVersion, juce::String (c.version));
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

//==============================================================================
// "Up to date" means the unit's flash is exactly the image: for any unit that answers the
// commands it gets in order, at most once each, an update ends with the flash exact and the
// start last, or fails with the unit never started.
namespace
{
    std::set<Bytes> recordsOf (const std::string& text)
    {
        std::set<Bytes> records;

        for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        {
            if (! line.startsWith (":"))
                continue;

            Bytes record;

            for (int i = 1; i + 1 < line.length(); i += 2)
                record.push_back ((juce::uint8) line.substring (i, i + 2).getHexValue32());

            records.insert (record);
        }

        return records;
    }

    // Returns whether the update ended exact; fails the test if it ended any other way than
    // exact or failed with the unit never started.
    bool endedExactOrNeverStarted (const Script& script, const InOrderUnit& unit)
    {
        EXPECT_TRUE (script.ended);
        EXPECT_FALSE (unit.programmedAfterStart);

        if (! script.succeeded)
        {
            EXPECT_FALSE (unit.started) << "a failed update started the unit";
            return false;
        }

        // The start itself may be lost on its way in, or meet an unplugged unit: the update is
        // over once it is written. Either way the flash must be whole.
        EXPECT_EQ (unit.flash, recordsOf (smallImage())) << "finished with the flash not the image";
        return unit.flash == recordsOf (smallImage());
    }
}

TEST (UpdateSessionCopies, AnAnswerToACopyNeverAcknowledgesALostCommand)
{
    // The first send of a command is answered after its time-out, so it goes again and both
    // copies are answered; then a command after it is lost on its way in. Or the first copy
    // itself is lost. The sends are numbered from 1; the command's first send is `first`.
    struct Late
    {
        const char* name;
        int first;
    };

    const Late lateCommands[] = { { "identify", 1 }, { "erase", 2 }, { "the first program", 3 }, { "a later program", 5 } };

    for (const auto& late : lateCommands)
    {
        for (const auto& [firstCopyLost, lostAfter] : std::vector<std::pair<bool, int>> { { false, 2 }, { false, 3 }, { false, 4 },
                                                                                           { true, 2 }, { true, 3 } })
        {
            SCOPED_TRACE (juce::String (late.name) + (firstCopyLost ? ", its first copy lost" : ", answered late")
                          + ", then send +" + juce::String (lostAfter) + " lost");

            InOrderUnit unit;
            unit.answerDelay = [&] (int send, juce::uint8 code)
            {
                return send == late.first && ! firstCopyLost ? TimeMs (UpdateSession::attemptsOf (code).timeoutMs + 50) : TimeMs (1);
            };
            unit.commandLost = [&] (int send) { return send == late.first + lostAfter || (firstCopyLost && send == late.first); };

            Script script;
            script.runWith (unit);

            EXPECT_TRUE (endedExactOrNeverStarted (script, unit)) << "every loss here can be recovered by a re-send";
            EXPECT_TRUE (script.afterEnd.isEmpty());
        }
    }
}

TEST (UpdateSessionCopies, ACommandAnsweredAtTheFirstSendGoesOnWithoutConfirmation)
{
    InOrderUnit unit;
    Script script;
    script.runWith (unit);

    ASSERT_TRUE (endedExactOrNeverStarted (script, unit));
    EXPECT_EQ (script.countSent (UpdateSession::identify), 1) << "no confirmation without a re-send";
    EXPECT_EQ ((int) script.sent.size(), 3 + programCommandsOfSmallImage);
}

TEST (UpdateSessionCopies, AfterAReSentCommandIsAnsweredIdentifyGoesBeforeTheNextAndCopiesAreIgnored)
{
    Script script;
    script.open();
    script.give (identifyAnswer);
    script.give (eraseAnswer);
    script.give (programAnswer);
    ASSERT_EQ (script.lastSent(), UpdateSession::program);

    // The second program command goes again; its first copy's answer comes.
    script.at (script.now + UpdateSession::attemptsOf (UpdateSession::program).timeoutMs);
    ASSERT_EQ (script.countSent (UpdateSession::program), 3);
    script.give (programAnswer);

    EXPECT_EQ (script.lastSent(), UpdateSession::identify) << "identify confirms before the third program command";
    EXPECT_EQ (script.session.nextDeadline(), script.now + UpdateSession::attemptsOf (UpdateSession::identify).timeoutMs);
    EXPECT_DOUBLE_EQ (script.progress.back(), 4.0 / 10.0);

    // The copy's answer is ignored; so are copies of anything else but identify.
    script.give (programAnswer);
    script.give (eraseAnswer);
    EXPECT_EQ (script.countSent (UpdateSession::program), 3);
    EXPECT_TRUE (script.logs.contains ("Answer with code 0x03 out of turn, awaiting identify (confirming before program), ignored"));

    // The confirmation's own attempts: it goes again at identify's time-out.
    script.at (script.now + UpdateSession::attemptsOf (UpdateSession::identify).timeoutMs);
    EXPECT_EQ (script.countSent (UpdateSession::identify), 3);

    // Its answer sends the held command; a second identify answer is a copy's, and ignored.
    script.give (identifyAnswer);
    EXPECT_EQ (script.lastSent(), UpdateSession::program);
    EXPECT_EQ (script.countSent (UpdateSession::program), 4);
    script.give (identifyAnswer);
    EXPECT_EQ (script.countSent (UpdateSession::erase), 1) << "an identify answer once identified erases nothing";
    EXPECT_EQ (script.lastSent(), UpdateSession::program);

    script.answerEverything();
    EXPECT_TRUE (script.succeeded);
}

TEST (UpdateSessionCopies, AConfirmationWithoutAnAnswerEndsTheUpdateWithoutResponse)
{
    Script script;
    script.open();
    script.give (identifyAnswer);
    script.at (script.now + UpdateSession::attemptsOf (UpdateSession::erase).timeoutMs);
    script.give (eraseAnswer);
    ASSERT_EQ (script.lastSent(), UpdateSession::identify);

    while (script.toNextDeadline() && ! script.ended) {}

    EXPECT_TRUE (script.ended && ! script.succeeded);
    EXPECT_EQ (script.countSent (UpdateSession::identify), 1 + UpdateSession::attemptsOf (UpdateSession::identify).count);
    EXPECT_EQ (script.countSent (UpdateSession::program), 0) << "the held command never went";
    EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);
}

// The guarantee under random delays (some past every time-out), lost commands and answers,
// damaged answers and an unplugged unit.
TEST (UpdateSessionCopies, AnyInOrderUnitEndsExactOrNeverStarted)
{
    int exact = 0, failed = 0;

    for (unsigned seed = 1; seed <= 2000; ++seed)
    {
        SCOPED_TRACE (seed);
        std::mt19937 random (seed);
        const auto lossPercent = (int) (random() % 20);
        const auto latePercent = (int) (random() % 30);

        InOrderUnit unit;
        unit.answerDelay = [&] (int, juce::uint8 code)
        {
            const auto timeout = UpdateSession::attemptsOf (code).timeoutMs;
            const auto roll = (int) (random() % 100);

            if (roll < latePercent / 2)
                return TimeMs (timeout + (TimeMs) (random() % (unsigned) (2 * timeout)));   // past one or two time-outs

            if (roll < latePercent)
                return TimeMs (timeout - 1 - (TimeMs) (random() % 10));                      // just in time

            return TimeMs (1 + random() % 3);
        };
        unit.commandLost = [&] (int) { return (int) (random() % 100) < lossPercent; };
        unit.answerLost = [&] (int) { return (int) (random() % 100) < lossPercent; };
        unit.answerDamaged = [&] (int) { return (int) (random() % 100) < lossPercent / 2; };
        unit.unplugAtSend = random() % 10 == 0 ? (int) (1 + random() % 12) : 0;

        Script script;
        script.runWith (unit);

        ASSERT_TRUE (script.ended) << "every update ends";

        if (endedExactOrNeverStarted (script, unit))
            ++exact;
        else
            ++failed;

        if (HasFailure())
            break;
    }

    // Both endings are reached, so the property is not vacuous.
    EXPECT_GT (exact, 0);
    EXPECT_GT (failed, 0);
}

// A unit that answers one command twice breaks "at most once": the session cannot tell, but
// since every command still reaches the unit, a good image ends exact, and a refused line
// still ends the update there.
TEST (UpdateSessionCopies, ARepeatedAnswerNeitherLeavesAGapNorCarriesOnPastARefusedLine)
{
    {
        SCOPED_TRACE ("a good image, the first program answer repeated");
        InOrderUnit unit;
        unit.answerRepeated = [] (int send) { return send == 3; };
        Script script;
        script.runWith (unit);

        EXPECT_TRUE (script.ended && script.succeeded);
        EXPECT_EQ (unit.flash, recordsOf (smallImage()));
        EXPECT_EQ (script.lastSent(), UpdateSession::startApplication);
        EXPECT_EQ (script.countSent (UpdateSession::program), programCommandsOfSmallImage);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }

    {
        SCOPED_TRACE ("a line that is not a record: refused before the erase, whatever the unit repeats");
        const auto ext = recordLine (4, 0, { 0x00, 0x00 });
        const auto data = recordLine (0, 0x0100, { 1, 2, 3, 4 });
        InOrderUnit unit;
        unit.answerRepeated = [] (int send) { return send <= 3; };
        Script script (catalogueWith (ext + data + data + "0000000001ff\r\n" + data + recordLine (1, 0, {})));
        script.runWith (unit);

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.countSent (UpdateSession::erase), 0);
        EXPECT_EQ (script.countSent (UpdateSession::program), 0);
        EXPECT_EQ (script.countSent (UpdateSession::startApplication), 0);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], "Not a valid hex file.");
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }
}

// A frame longer than a report goes out as several; when one of them is lost on the way, the
// unit drops the frame it could not finish, and the command goes again whole.
TEST (UpdateSessionCopies, AFrameWhoseSecondReportIsLostIsSentWholeAgain)
{
    auto text = recordLine (4, 0, { 0x00, 0x00 });

    for (int i = 0; i < 4; ++i)
        text += recordLine (0, (juce::uint16) (i * 28), Bytes (28, (juce::uint8) (0x80 | i)));

    text += recordLine (1, 0, {});

    // Reports: identify 1, erase 2, the first program 3, the second program 4 and 5.
    InOrderUnit unit;
    Script script (catalogueWith (text));
    script.reportLost = [] (int report) { return report == 5; };
    script.runWith (unit);

    ASSERT_GE (script.reports.size(), 7u);
    EXPECT_EQ (script.reports[3].report.size(), FrameCodec::outputReportLength) << "the second program takes two reports";
    EXPECT_EQ (script.reports[5].report, script.reports[3].report) << "sent again from its first report";
    EXPECT_EQ (script.reports[6].report, script.reports[4].report) << "and whole";

    EXPECT_TRUE (script.ended && script.succeeded);
    EXPECT_EQ (unit.flash, recordsOf (text));
    EXPECT_EQ (script.countSent (UpdateSession::program), 3) << "each program command arrived whole once";
}
