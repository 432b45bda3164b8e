/*
 * Plays updates through Script, which stands in for the device and the clock and records what the
 * core does. Most tests open a Script, give it answers one at a time or move the clock to a
 * deadline, then compare the recorded commands, reports, statuses, logs and progress. The tests of
 * copies instead run a Script against a UnitModel, whose per-send lambda decides the delay, loss
 * or damage of each answer, and whose flash is compared with the image afterwards. Script's now is
 * the time base throughout, so a time-out is expected relative to the send that started it.
 */
#include "CoreScript.h"

#include <gtest/gtest.h>

#include <random>

/*  The update's protocol, once the unit is open, as scripts of events on a virtual clock: no
    device, no thread, no real time. Every time-out is exact to the millisecond. */

using namespace corescript;
using testsupport::catalogueWith;
using testsupport::programCommandsOfSmallImage;
using testsupport::recordLine;
using testsupport::smallImage;
using testsupport::texts::noResponse;

//==============================================================================
TEST (CommandTable, EachAnswerIsHandledByThePendingCommandAndItsCode)
{
    using H = CommandTable::AnswerHandling;
    constexpr auto act = H::actOn, show = H::reportOnly, stale = H::ignore, fail = H::fail;

    struct Row
    {
        juce::uint8 pending;
        // Code 1 sits at index 0, so the loop below reads byCode[code - 1]. A new answer code
        // needs a column here and a higher bound in that loop, or it stays untested.
        H byCode[5]; // identify, erase, program, verify, startApplication
    };

    // With erase pending, for example, code 2 moves the update on, code 4 is only reported, and
    // codes 1, 3 and 5 are dropped.
    const Row rows[] = {
        // Identify: the first one, or the one that confirms a command sent more than once.
        { CommandTable::identify,         { act,   stale, stale, show, stale } },
        // Once identified, an identify answer is a copy's: only the confirmation takes one.
        { CommandTable::erase,            { stale, act,   stale, show, stale } },
        // Once programming, an erase answer is a copy's or an earlier attempt's: the unit
        // erased before it took the first record.
        { CommandTable::program,          { stale, stale, act,   show, stale } },
        { CommandTable::startApplication, { stale, stale, stale, show, stale } },
    };

    for (const auto& row : rows)
    {
        for (int code = 1; code <= 5; ++code)
            EXPECT_EQ (CommandTable::handlingOf (row.pending, (juce::uint8) code), row.byCode[code - 1])
                << "pending " << (int) row.pending << ", code " << code;

        // The values on either side of the range 1 to 5, and two far above it. Unlike a stale
        // answer, an unknown code must fail whatever is pending.
        for (const juce::uint8 unknown : { 0x00, 0x06, 0x7f, 0xff })
            EXPECT_EQ (CommandTable::handlingOf (row.pending, unknown), fail) << "pending " << (int) row.pending << ", code " << (int) unknown;
    }
}

//==============================================================================
TEST (UpdateProtocol, AWholeUpdateSucceedsOnlyOnceTheStartIsWritten)
{
    Script script;
    script.open();
    // Opening the unit already sends identify, so the first answer can be given without moving the
    // clock.
    EXPECT_EQ (script.statuses, juce::StringArray ({ "Device connected", "Checking device..." }));
    ASSERT_EQ (script.lastSent(), CommandTable::identify);

    // The order matters: identify's answer brings out the erase, and the erase's answer the first
    // program command. Swapped, the erase answer would be stale and the update would stay at
    // identify.
    script.give (identifyAnswer);
    script.give (eraseAnswer);
    EXPECT_EQ (script.statuses, juce::StringArray ({ "Device connected", "Checking device...", "Erasing...", "Programming..." }));

    // Counting from 1 holds one answer back: of the five program commands four are acknowledged
    // here, and the fifth is out but still unanswered.
    for (int n = 1; n < programCommandsOfSmallImage; ++n)
        script.give (programAnswer);

    EXPECT_FALSE (script.ended);
    EXPECT_EQ (script.countSent (CommandTable::startApplication), 0);

    // The last answer: the start goes out, and only its write ends the update.
    script.give (programAnswer);
    // back() on an empty vector is undefined, so this has to be an assertion that leaves the test,
    // not an expectation that goes on.
    ASSERT_FALSE (script.reports.empty());
    EXPECT_EQ (script.reports.back().report, Bytes ({ 0x00, 0x01, 0x05, 0xa5, 0x50, 0x04 }));
    // The start must reach the device before the end is announced; the other way round, a listener
    // could be told of success while the unit still waits to be started.
    EXPECT_FALSE (script.reports.back().afterEnd);
    EXPECT_TRUE (script.ended && script.succeeded);

    EXPECT_EQ (script.countSent (CommandTable::program), programCommandsOfSmallImage);
    ASSERT_FALSE (script.progress.empty());
    // Five commands carry the ten lines two at a time, so the first acknowledged one gives 2/10
    // and the last 10/10.
    EXPECT_DOUBLE_EQ (script.progress.front(), 2.0 / 10.0);
    EXPECT_DOUBLE_EQ (script.progress.back(), 1.0);
    EXPECT_FALSE (script.statuses.contains ("Not a valid hex file.")) << "the normal end of the image is no error";
}

// Each command's attempts and time-out, counted on the virtual clock: the last attempt is
// waited out too, and the update fails exactly then.
TEST (UpdateProtocol, EachCommandIsSentItsAttemptsThenTheUpdateFailsAtTheLastTimeOut)
{
    struct Case
    {
        juce::uint8 silentFor;
        // Must leave silentFor as the command just sent and still unanswered, because the send
        // times below are counted from that moment.
        std::function<void (Script&)> reach;
    };

    const Case cases[] = {
        { CommandTable::identify, [] (Script&) {} },
        { CommandTable::erase,    [] (Script& s) { s.give (identifyAnswer); } },
        { CommandTable::program,  [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); } },
    };

    for (const auto& c : cases)
    {
        const auto attempts = CommandTable::attemptsOf (c.silentFor);
        SCOPED_TRACE (CommandTable::nameOf (c.silentFor).toStdString());

        Script script;
        // A clock that does not begin at zero shows up any deadline computed as an absolute time
        // instead of relative to the send.
        script.now = 1000;
        script.open();
        c.reach (script);

        // The index of the send under test. Program has already been sent once when its case
        // begins, so attempts are counted from this index and not with countSent: right after
        // reach the difference is 1.
        const auto firstSend = script.sent.size() - 1;
        const auto sentAt = script.now;

        // Each round checks both sides of one time-out: one millisecond before k time-outs there
        // are still k sends, and exactly then there are k + 1. The last attempt has no re-send
        // after it, so the loop stops below count.
        for (int k = 1; k < attempts.count; ++k)
        {
            script.at (sentAt + k * attempts.timeoutMs - 1);
            EXPECT_EQ ((int) (script.sent.size() - firstSend), k) << "re-sent early";
            script.at (sentAt + k * attempts.timeoutMs);
            EXPECT_EQ ((int) (script.sent.size() - firstSend), k + 1);
            EXPECT_EQ (script.lastSent(), c.silentFor);
        }

        // Counts one time-out per attempt, the last included: three attempts of 100 ms would end
        // at sentAt + 300, not at sentAt + 200.
        const auto lastTimeOut = sentAt + attempts.count * attempts.timeoutMs;
        script.at (lastTimeOut - 1);
        EXPECT_FALSE (script.ended) << "the last attempt has its own time-out";

        script.at (lastTimeOut);
        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);
        const auto name = CommandTable::nameOf (c.silentFor);
        const auto attemptsText = juce::String (attempts.count);
        // indexOf gives -1 for a missing line. Checking that the first index is not negative and
        // that the three increase proves that all the lines are there and in order.
        const auto secondSend = script.logs.indexOf ("Re-sent " + name + " (attempt 2 of " + attemptsText + ")");
        const auto lastSend = script.logs.indexOf ("Re-sent " + name + " (attempt " + attemptsText + " of " + attemptsText + ")");
        const auto givenUp = script.logs.indexOf ("No response to " + name + " after " + attemptsText + " attempts");
        EXPECT_TRUE (secondSend >= 0 && secondSend < lastSend && lastSend < givenUp) << script.logs.joinIntoString ("\n");
        EXPECT_LT (script.logs.size(), attempts.count + 20) << "a line per re-send, and few others";
        // An ended update must leave no deadline behind, or its driver would go on waking for it.
        EXPECT_EQ (script.core.nextDeadline(), noDeadline);
    }
}

TEST (UpdateProtocol, AnAnswerToTheLastAttemptJustBeforeItsTimeOutStillCounts)
{
    for (const auto command : { CommandTable::identify, CommandTable::erase, CommandTable::program })
    {
        SCOPED_TRACE (CommandTable::nameOf (command).toStdString());
        Script script;
        script.open();

        if (command != CommandTable::identify)
            script.give (identifyAnswer);

        if (command == CommandTable::program)
            script.give (eraseAnswer);

        const auto attempts = CommandTable::attemptsOf (command);

        // Nothing is answered here, so each deadline reached is a time-out that sends the command
        // again, until its last attempt is out.
        while (script.countSent (command) < attempts.count)
            ASSERT_TRUE (script.toNextDeadline());

        // Measured from the last send, since each attempt has a time-out of its own. One
        // millisecond later the update would already have failed.
        script.at (script.sent.back().at + attempts.timeoutMs - 1);
        ASSERT_FALSE (script.ended);

        // The command went more than once, so its answer is followed by a confirming identify;
        // answerEverything has to answer that too before the update can finish.
        script.answerEverything();
        EXPECT_TRUE (script.succeeded);
        EXPECT_FALSE (script.statuses.contains (noResponse));
    }
}

// A unit that is gone ends the update as soon as its reads have failed for a moment,
// whatever was awaited, and nothing is sent again.
TEST (UpdateProtocol, AUnitThatIsGoneEndsTheUpdateAtOnceInEveryPhase)
{
    // Each entry brings an opened script to a phase with a command still awaited. The check after
    // reach makes sure that the update has not ended by itself before the unit goes.
    const std::vector<std::pair<const char*, std::function<void (Script&)>>> phases {
        { "identifying", [] (Script&) {} },
        { "erasing", [] (Script& s) { s.give (identifyAnswer); } },
        { "programming", [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); } },
        { "writes failing while programming", [] (Script& s)
          {
              s.give (identifyAnswer);
              s.give (eraseAnswer);
              // Set only after the first program command has gone out, so it is the re-sends that
              // fail. The five seconds must stay shorter than all of program's attempts together,
              // or the update would end before the unit is gone.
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
        // The end may come one pause later than goneAfterMs, because the failing state is only
        // noticed at the next read and reads are spaced by that pause.
        EXPECT_LE (script.endedAt - goneAt, UpdateDriver::goneAfterMs + UpdateDriver::pauseAfterFailedReadMs);
        EXPECT_TRUE (script.logs.contains ("Reads from the device fail: unplugged"));
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);

        // Nothing more, whatever comes.
        script.give (programAnswer);
        script.give (identifyAnswer);
        // A minute of virtual time with two answers waiting would bring out any leftover time-out
        // or late reaction, either as a further send or in afterEnd.
        script.at (script.now + 60000);
        EXPECT_EQ (script.sent.size(), sentBefore);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }
}

//==============================================================================
// Late, repeated and stale answers, each as the answer table says.
TEST (UpdateProtocol, LateRepeatedAndStaleAnswersMoveTheUpdateAsTheTableSays)
{
    // play starts from an opened unit with identify already sent, and check sees the script only
    // after play has finished.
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
              // The stale answer neither moves the update on nor stops identify's time-out:
              // identify goes a second time within the 200 ms.
              EXPECT_EQ (s.countSent (CommandTable::identify), 2);
              EXPECT_EQ (s.countSent (CommandTable::program), 0);
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x02 out of turn, awaiting identify, ignored"));
          } },
        { "a program answer while erase waits is stale",
          [] (Script& s) { s.give (identifyAnswer); s.give (programAnswer); },
          [] (const Script& s) { EXPECT_EQ (s.countSent (CommandTable::program), 0); } },
        { "a late identify answer while programming is a copy's: programming goes on",
          [] (Script& s)
          {
              s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer);
              s.give (identifyAnswer);
              s.give (programAnswer);
          },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (CommandTable::erase), 1);
              // The erase answer brings out the first program command, and three program answers
              // one more each, which makes 4. The identify answer between them adds nothing.
              EXPECT_EQ (s.countSent (CommandTable::program), 4);
              EXPECT_TRUE (s.logs.contains ("Answer with code 0x01 out of turn, awaiting program, ignored"));
          } },
        { "a second erase answer while programming is stale: the records go on",
          [] (Script& s) { s.give (identifyAnswer); s.give (eraseAnswer); s.give (programAnswer); s.give (programAnswer); s.give (eraseAnswer); },
          [] (const Script& s)
          {
              EXPECT_EQ (s.countSent (CommandTable::program), 3);
              // Four statuses are connected, checking, erasing and programming. A fifth would mean
              // that the stale answer had started a phase over.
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
              // is_sorted allows equal neighbours, so a value reported twice passes, but a drop
              // does not.
              EXPECT_TRUE (std::is_sorted (s.progress.begin(), s.progress.end()));
              ASSERT_FALSE (s.progress.empty());
              EXPECT_DOUBLE_EQ (s.progress.back(), 1.0);
          } },
        { "a verify answer shows its CRC bytes and the attempts go on",
          [] (Script& s) { s.give (answer ({ 4, 0xff, 0x05 })); s.give (answer ({ 4, 0, 0 })); s.at (s.now + 200); },
          [] (const Script& s)
          {
              // The first byte after the code is shown as a signed number and the second as it is:
              // 0xff becomes -1 and 0x05 becomes 5, hence -1.5. Two zero bytes give the message of
              // success instead.
              EXPECT_TRUE (s.statuses.contains ("CRC: -1.5"));
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], "Verification passed successfully");
              // Verify answers are only shown. Identify stays pending with its time-out running,
              // so it is sent again.
              EXPECT_EQ (s.countSent (CommandTable::identify), 2);
          } },
        { "a start answer is stale",
          [] (Script& s) { s.give (answer ({ 5 })); },
          [] (const Script& s) { EXPECT_FALSE (s.ended); EXPECT_EQ (s.core.getPhase(), UpdateCore::Phase::identifying); } },
        { "an answer with an unknown code fails the update",
          [] (Script& s) { s.give (identifyAnswer); s.give (answer ({ 7 })); s.give (eraseAnswer); },
          [] (const Script& s)
          {
              // The erase answer given after the unknown code must find the update over; otherwise
              // it would bring out the first program command.
              EXPECT_TRUE (s.ended && ! s.succeeded);
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], noResponse);
              EXPECT_EQ (s.countSent (CommandTable::program), 0) << "nothing after the end";
              EXPECT_FALSE (s.logs.contains ("Answer with code 0x02 out of turn, awaiting identify, ignored")) << "the unit is not read after the end";
          } },
        { "a bootloader version without an image fails without a status",
          [] (Script& s) { s.give (answer ({ 1, 4, 2 })); },
          [] (const Script& s)
          {
              EXPECT_TRUE (s.ended && ! s.succeeded);
              // The last status is still the one from opening: the reason travels in the failure,
              // not in a status line.
              EXPECT_EQ (s.statuses[s.statuses.size() - 1], "Checking device...");
              EXPECT_EQ (s.countSent (CommandTable::erase), 0);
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
TEST (UpdateProtocol, ADamagedImageIsRefusedBeforeTheErase)
{
    // Ten lines: an extended address, eight data lines, the end; five program commands.
    std::vector<std::string> lines;

    // Splitting takes the line ends off, and they are put back so that each entry is a complete
    // line. The damage below counts on this, for instance when it finds the checksum from the end.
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

    // The inner lambda has to hold text by value, since it runs long after the parameter of the
    // outer one is gone.
    const auto replace = [] (std::string text) { return [text] (std::vector<std::string>& l, int at) { l[(size_t) at - 1] = text; }; };
    const auto notHex = [] (std::vector<std::string>& l, int at) { l[(size_t) at - 1].replace (9, 2, "zz"); };
    // Flips the lowest bit of the count's second digit, which keeps it a hexadecimal digit: 02
    // becomes 03, 10 becomes 11 (17) and 00 becomes 01.
    const auto wrongCount = [] (std::vector<std::string>& l, int at) { l[(size_t) at - 1][2] ^= 1; };
    // The last two characters are the line end, so size - 3 is the checksum's last digit. It
    // becomes 0, or 1 if it was 0, so it differs from the right digit in every case.
    const auto wrongChecksum = [] (std::vector<std::string>& l, int at) { auto& t = l[(size_t) at - 1]; t[t.size() - 3] = t[t.size() - 3] == '0' ? '1' : '0'; };
    const auto blankLine = [] (std::vector<std::string>& l, int at) { l.insert (l.begin() + at - 1, "\r\n"); };
    const auto pairTooLong = [=] (std::vector<std::string>& l, int at) { l[(size_t) at - 1] = dataAt (at, tooLong); l[(size_t) at] = dataAt (at + 1, tooLong); };

    // The line numbers cover the first line, the middle and the end, so a check that stops early
    // or runs only while programming would be caught.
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
        // A fresh copy for each case, because the damage changes the lines in place.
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
        EXPECT_EQ (script.countSent (CommandTable::erase), 0);
        EXPECT_EQ (script.countSent (CommandTable::program), 0);
        // The image is chosen by the version in the identify answer, so identify must go out
        // first. The refusal has to fall between that answer and the erase.
        EXPECT_EQ (script.lastSent(), CommandTable::identify);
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
TEST (UpdateProtocol, EachFailureSaysWhy)
{
    struct Case
    {
        const char* name;
        std::function<void (Script&)> play;
        Reason reason;
        const char* version;
    };

    // Here each play does its own opening, since some failures come before a unit is open or
    // depend on what is set before it.
    const std::vector<Case> cases {
        { "a silent unit", [] (Script& s) { s.open(); while (! s.ended && s.toNextDeadline()) {} }, Reason::noResponse, "" },
        { "an unknown answer", [] (Script& s) { s.open(); s.give (identifyAnswer); s.give (answer ({ 7 })); }, Reason::noResponse, "" },
        { "unplugged while erasing", [] (Script& s) { s.open(); s.give (identifyAnswer); s.gone(); }, Reason::unitGone, "" },
        { "a version without an image", [] (Script& s) { s.open(); s.give (answer ({ 1, 4, 2 })); }, Reason::noFirmwareForVersion, "4.2" },
        { "no unit", [] (Script& s) { s.at (UnitSearch::unitWaitMs); }, Reason::noUnit, "" },
        { "several units", [] (Script& s) { s.listed = { "a", "b" }; s.start(); }, Reason::severalUnits, "" },
        { "the unit in use", [] (Script& s) { s.claimHeldElsewhere = true; s.open(); }, Reason::unitInUse, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Script script;
        c.play (script);

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.failure.reason, c.reason);
        // The version is filled in only for the failure that is about it: bytes 4 and 2 after the
        // identify code become 4.2. In the other cases it stays empty.
        EXPECT_EQ (script.failure.bootloaderVersion, juce::String (c.version));
    }
}

//==============================================================================
// Whatever the unit does, every update ends, succeeded or failed, within the longest time
// its commands may take; nothing happens after the end; success only with the start written.
TEST (UpdateProtocol, EveryScriptEndsAndNothingHappensAfterTheEnd)
{
    // The first three stand in the order of the command codes 1 to 3, so lastSent() - 1 picks the
    // proper answer. The others are verify, start, another version and an unknown code.
    const Bytes answers[] = { identifyAnswer, eraseAnswer, programAnswer, answer ({ 4, 0, 0 }), answer ({ 5 }),
                              answer ({ 1, 5, 1 }), answer ({ 9 }) };

    // The longest any command waits: its attempts times its time-out.
    TimeMs longestWait = 0;

    // Taking the largest value over all five codes gives a bound that holds whichever command
    // happens to be pending.
    for (juce::uint8 code = CommandTable::identify; code <= CommandTable::startApplication; ++code)
        longestWait = juce::jmax<TimeMs> (longestWait, CommandTable::attemptsOf (code).count * CommandTable::attemptsOf (code).timeoutMs);

    for (unsigned seed = 1; seed <= 300; ++seed)
    {
        SCOPED_TRACE (seed);
        // mt19937 gives the same sequence on every platform, and the plain remainders keep it so,
        // where the standard distributions may differ between libraries. A failing seed can
        // therefore be replayed.
        std::mt19937 random (seed);
        Script script;
        script.open();

        int answersGiven = 0;
        TimeMs lastAnswerAt = script.now;

        while (! script.ended)
        {
            const auto choice = random() % 12;

            // Seven choices in twelve answer, one unplugs and four let time pass. After 200
            // answers the first seven fall through to the unplugging below, which keeps a long run
            // from going on without end.
            if (choice < 7 && answersGiven < 200)
            {
                // Mostly the proper answer, now and then another one.
                const auto proper = (int) script.lastSent() - 1;
                // Three times in four the proper answer is used. Otherwise one of all seven is
                // drawn, which may happen to be the proper one; the range check keeps any other
                // command code from indexing past the first three.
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

            // Each answer restarts this measure, stale ones too. A pending command was sent no
            // later than the last answer or followed from it, so the silence since then cannot
            // outlast its attempts.
            ASSERT_LE (script.now - lastAnswerAt, longestWait) << "a command waited longer than its attempts";
        }

        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");

        // The start's write is itself the success, so the two go together: a failed update must
        // not have sent it even once.
        if (script.succeeded)
        {
            EXPECT_EQ (script.lastSent(), CommandTable::startApplication);
        }
        else
        {
            EXPECT_EQ (script.countSent (CommandTable::startApplication), 0);
        }

        // Once ended, nothing moves.
        const auto sentAtEnd = script.sent.size();
        // An answer, a long wait and a lost unit, one after the other, cover the three kinds of
        // event that could still wake an ended update.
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
        // A set drops order and repeats, so a record programmed twice after a re-send compares
        // equal to one programmed once, while a missing or foreign record still shows.
        std::set<Bytes> records;

        for (const auto& line : expectedImage (text).lines)
            if (line.has_value())
                records.insert (*line);

        return records;
    }

    // Returns whether the update ended exact; fails the test if it ended any other way than
    // exact or failed with the unit never started.
    bool endedExactOrNeverStarted (const Script& script, const UnitModel& unit)
    {
        // The checks are expectations because the fatal assertions of GoogleTest can only be used
        // in functions that return void. The callers go on afterwards and decide by the result.
        EXPECT_TRUE (script.ended);
        const auto report = unit.getReport();
        EXPECT_EQ (report.commandsAfterStart, 0);

        if (! script.succeeded)
        {
            EXPECT_EQ (report.starts, 0) << "a failed update started the unit";
            return false;
        }

        // The start itself may be lost on its way in: the update is over once it is written.
        // Either way the flash must be whole.
        EXPECT_EQ (unit.getFlash(), recordsOf (smallImage())) << "finished with the flash not the image";
        // Compares with the small image in particular, so only updates of that image may use this
        // helper. A mismatch fails the test and is not counted as exact either.
        return unit.getFlash() == recordsOf (smallImage());
    }
}

TEST (UpdateProtocolCopies, AnAnswerToACopyNeverAcknowledgesALostCommand)
{
    // The first send of a command is answered after its time-out, so it goes again and both
    // copies are answered; then a command after it is lost on its way in. Or the first copy
    // itself is lost. The sends are numbered from 1; the command's first send is `first`.
    struct Late
    {
        const char* name;
        int first;
    };

    // With no losses before it, each command goes once, so identify is send 1, erase 2 and the
    // first program 3. Send 5 is then the third program command.
    const Late lateCommands[] = { { "identify", 1 }, { "erase", 2 }, { "the first program", 3 }, { "a later program", 5 } };

    for (const auto& late : lateCommands)
    {
        // Send +1 is the re-send, so the losses begin at +2. For the erase, first is 2: send 3 is
        // its copy, send 4 the confirming identify and send 5 the held program command. Losing 4
        // or 5 must not let the second copy's answer pass for theirs, or the flash would have a
        // gap.
        for (const auto& [firstCopyLost, lostAfter] : std::vector<std::pair<bool, int>> { { false, 2 }, { false, 3 }, { false, 4 },
                                                                                           { true, 2 }, { true, 3 } })
        {
            SCOPED_TRACE (juce::String (late.name) + (firstCopyLost ? ", its first copy lost" : ", answered late")
                          + ", then send +" + juce::String (lostAfter) + " lost");

            UnitModel unit (expectedImage (smallImage()), [&] (int send, juce::uint8 code)
            {
                // Fifty milliseconds past the time-out puts the answer after the re-send but well
                // before a further one, so exactly two copies are under way.
                auto step = answeredAfter (send == late.first && ! firstCopyLost ? CommandTable::attemptsOf (code).timeoutMs + 50 : 1);
                step.lost = send == late.first + lostAfter || (firstCopyLost && send == late.first);
                return step;
            });

            Script script;
            script.runWith (unit);

            EXPECT_TRUE (endedExactOrNeverStarted (script, unit)) << "every loss here can be recovered by a re-send";
            EXPECT_TRUE (script.afterEnd.isEmpty());
        }
    }
}

TEST (UpdateProtocolCopies, ACommandAnsweredAtTheFirstSendGoesOnWithoutConfirmation)
{
    UnitModel unit (expectedImage (smallImage()), [] (int, juce::uint8) { return answeredAfter (1); });
    Script script;
    script.runWith (unit);

    ASSERT_TRUE (endedExactOrNeverStarted (script, unit));
    EXPECT_EQ (script.countSent (CommandTable::identify), 1) << "no confirmation without a re-send";
    // Eight sends in all: identify, erase, five program commands and the start. One more would be
    // a needless confirmation.
    EXPECT_EQ ((int) script.sent.size(), 3 + programCommandsOfSmallImage);
}

TEST (UpdateProtocolCopies, AfterAReSentCommandIsAnsweredIdentifyGoesBeforeTheNextAndCopiesAreIgnored)
{
    Script script;
    script.open();
    script.give (identifyAnswer);
    script.give (eraseAnswer);
    script.give (programAnswer);
    ASSERT_EQ (script.lastSent(), CommandTable::program);

    // The second program command goes again; its first copy's answer comes.
    script.at (script.now + CommandTable::attemptsOf (CommandTable::program).timeoutMs);
    // The first went after the erase answer and the second after the first program answer; this
    // third send is the second command over again.
    ASSERT_EQ (script.countSent (CommandTable::program), 3);
    script.give (programAnswer);

    EXPECT_EQ (script.lastSent(), CommandTable::identify) << "identify confirms before the third program command";
    EXPECT_EQ (script.core.nextDeadline(), script.now + CommandTable::attemptsOf (CommandTable::identify).timeoutMs);
    // The answer counts for progress at once: two commands of two lines are acknowledged, although
    // the third command is still held back.
    EXPECT_DOUBLE_EQ (script.progress.back(), 4.0 / 10.0);

    // The copy's answer is ignored; so are copies of anything else but identify.
    script.give (programAnswer);
    script.give (eraseAnswer);
    EXPECT_EQ (script.countSent (CommandTable::program), 3);
    EXPECT_TRUE (script.logs.contains ("Answer with code 0x03 out of turn, awaiting identify (confirming before program), ignored"));

    // The confirmation's own attempts: it goes again at identify's time-out.
    script.at (script.now + CommandTable::attemptsOf (CommandTable::identify).timeoutMs);
    // One identify from the opening, one as confirmation and this re-send. The two ignored answers
    // did not put off its time-out.
    EXPECT_EQ (script.countSent (CommandTable::identify), 3);

    // Its answer sends the held command; a second identify answer is a copy's, and ignored.
    script.give (identifyAnswer);
    EXPECT_EQ (script.lastSent(), CommandTable::program);
    // The fourth send is the third command, which had been held. Without the wait, the answer of
    // the second command's copy could have acknowledged it unseen.
    EXPECT_EQ (script.countSent (CommandTable::program), 4);
    script.give (identifyAnswer);
    EXPECT_EQ (script.countSent (CommandTable::erase), 1) << "an identify answer once identified erases nothing";
    EXPECT_EQ (script.lastSent(), CommandTable::program);

    script.answerEverything();
    EXPECT_TRUE (script.succeeded);
}

TEST (UpdateProtocolCopies, AConfirmationWithoutAnAnswerEndsTheUpdateWithoutResponse)
{
    Script script;
    script.open();
    script.give (identifyAnswer);
    // A single time-out is enough: from its second send on, the erase needs a confirmation before
    // the next command may go.
    script.at (script.now + CommandTable::attemptsOf (CommandTable::erase).timeoutMs);
    script.give (eraseAnswer);
    ASSERT_EQ (script.lastSent(), CommandTable::identify);

    while (script.toNextDeadline() && ! script.ended) {}

    EXPECT_TRUE (script.ended && ! script.succeeded);
    // The opening identify was answered at its first send, so it adds one. The confirmation then
    // uses the full number of attempts of its own.
    EXPECT_EQ (script.countSent (CommandTable::identify), 1 + CommandTable::attemptsOf (CommandTable::identify).count);
    EXPECT_EQ (script.countSent (CommandTable::program), 0) << "the held command never went";
    EXPECT_EQ (script.statuses[script.statuses.size() - 1], noResponse);
}

// The guarantee under random delays (some past every time-out), lost commands and answers,
// damaged answers and an unplugged unit.
TEST (UpdateProtocolCopies, AnyInOrderUnitEndsExactOrNeverStarted)
{
    const auto image = expectedImage (smallImage());
    int exact = 0, failed = 0;

    for (unsigned seed = 1; seed <= 2000; ++seed)
    {
        SCOPED_TRACE (seed);
        std::mt19937 random (seed);
        // Drawn once per seed, so whole runs differ in character: from a clean line with 0 percent
        // to nearly one in five lost, and up to 29 percent late.
        const auto lossPercent = (int) (random() % 20);
        const auto latePercent = (int) (random() % 30);

        const auto delay = [&] (juce::uint8 code)
        {
            const auto timeout = CommandTable::attemptsOf (code).timeoutMs;
            const auto roll = (int) (random() % 100);

            // Half of the late share is too late. With 20 percent, rolls 0 to 9 take at least one
            // time-out and less than three, and rolls 10 to 19 fall 1 to 10 ms before the
            // time-out.
            if (roll < latePercent / 2)
                return TimeMs (timeout + (TimeMs) (random() % (unsigned) (2 * timeout)));   // past one or two time-outs

            if (roll < latePercent)
                return TimeMs (timeout - 1 - (TimeMs) (random() % 10));                      // just in time

            return TimeMs (1 + random() % 3);
        };
        // One seed in ten unplugs, at a send from 1 to 12. Sends are numbered from 1, so 0 matches
        // none.
        const auto unplugAtSend = random() % 10 == 0 ? (int) (1 + random() % 12) : 0;   // 0: never

        UnitModel unit (image, [&] (int send, juce::uint8 code)
        {
            auto step = answeredAfter (delay (code));
            // A lost command and a lost answer are drawn apart, because they leave the unit in
            // different states: in the first case it did nothing, in the second it did the work
            // and a re-send repeats it.
            step.lost = (int) (random() % 100) < lossPercent;

            if ((int) (random() % 100) < lossPercent)
                step.answer = UnitModel::Answer::none;
            else if ((int) (random() % 100) < lossPercent / 2)
                step.answer = UnitModel::Answer::badCrc;

            // Comes last so that it replaces whatever answer was drawn before.
            if (send == unplugAtSend)
                step.answer = UnitModel::Answer::unplug;

            return step;
        });

        Script script;
        script.runWith (unit);

        ASSERT_TRUE (script.ended) << "every update ends";

        if (endedExactOrNeverStarted (script, unit))
            ++exact;
        else
            ++failed;

        // Stops at the first failing seed, so the output names one seed to replay instead of
        // hundreds.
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
TEST (UpdateProtocolCopies, ARepeatedAnswerNeitherLeavesAGapNorCarriesOnPastARefusedLine)
{
    {
        SCOPED_TRACE ("a good image, the first program answer repeated");
        UnitModel unit (expectedImage (smallImage()), [] (int send, juce::uint8)
        {
            auto step = answeredAfter (1);
            // Send 3 is the first program command. Its second answer passes for that of the second
            // command, so the session runs one answer ahead to the end. The unit still takes the
            // commands in order and has the last record before the start.
            step.answer = send == 3 ? UnitModel::Answer::twice : UnitModel::Answer::proper;
            return step;
        });
        Script script;
        script.runWith (unit);

        EXPECT_TRUE (script.ended && script.succeeded);
        EXPECT_EQ (unit.getFlash(), recordsOf (smallImage()));
        EXPECT_EQ (script.lastSent(), CommandTable::startApplication);
        EXPECT_EQ (script.countSent (CommandTable::program), programCommandsOfSmallImage);
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }

    {
        SCOPED_TRACE ("a line that is not a record: refused before the erase, whatever the unit repeats");
        const auto ext = recordLine (4, 0, { 0x00, 0x00 });
        const auto data = recordLine (0, 0x0100, { 1, 2, 3, 4 });
        // The fourth line has no colon. A good line follows it, so carrying on past the bad one
        // would show as program commands.
        const auto text = ext + data + data + "0000000001ff\r\n" + data + recordLine (1, 0, {});
        UnitModel unit (expectedImage (text, false), [] (int send, juce::uint8)
        {
            auto step = answeredAfter (1);
            // Doubling the first three answers would push a session that refused the line only
            // while programming beyond it. With the check before the erase, the copies change
            // nothing.
            step.answer = send <= 3 ? UnitModel::Answer::twice : UnitModel::Answer::proper;
            return step;
        });
        Script script (catalogueWith (text));
        script.runWith (unit);

        EXPECT_TRUE (script.ended && ! script.succeeded);
        EXPECT_EQ (script.countSent (CommandTable::erase), 0);
        EXPECT_EQ (script.countSent (CommandTable::program), 0);
        EXPECT_EQ (script.countSent (CommandTable::startApplication), 0);
        EXPECT_EQ (script.statuses[script.statuses.size() - 1], "Not a valid hex file.");
        EXPECT_TRUE (script.afterEnd.isEmpty()) << script.afterEnd.joinIntoString ("|");
    }
}

// A frame longer than a report goes out as several; when one of them is lost on the way, the
// unit drops the frame it could not finish, and the command goes again whole.
TEST (UpdateProtocolCopies, AFrameWhoseSecondReportIsLostIsSentWholeAgain)
{
    auto text = recordLine (4, 0, { 0x00, 0x00 });

    // A line of 28 data bytes is 33 bytes with its count, address, type and checksum. The first
    // command carries the short address line and one of these, 40 bytes in all; the second carries
    // two, 66 bytes, which is too much for one report.
    for (int i = 0; i < 4; ++i)
        text += recordLine (0, (juce::uint16) (i * 28), Bytes (28, (juce::uint8) (0x80 | i)));

    text += recordLine (1, 0, {});

    // Reports: identify 1, erase 2, the first program 3, the second program 4 and 5.
    UnitModel unit (expectedImage (text), [] (int, juce::uint8) { return answeredAfter (1); });
    Script script (catalogueWith (text));
    // Loses the second half of the second program command. The unit then has an unfinished frame
    // and sends no answer, so the time-out brings the whole command again.
    script.reportLost = [] (int report) { return report == 5; };
    script.runWith (unit);

    // Reports are numbered from 1 but indexed from 0: reports 4 and 5 are at 3 and 4, and the
    // re-send is at 5 and 6. Seven must exist before they are read.
    ASSERT_GE (script.reports.size(), 7u);
    EXPECT_EQ (script.reports[3].report.size(), FrameCodec::outputReportLength) << "the second program takes two reports";
    EXPECT_EQ (script.reports[5].report, script.reports[3].report) << "sent again from its first report";
    EXPECT_EQ (script.reports[6].report, script.reports[4].report) << "and whole";

    EXPECT_TRUE (script.ended && script.succeeded);
    EXPECT_EQ (unit.getFlash(), recordsOf (text));
    // Six lines make three commands. The second was written twice, but its first sending never
    // became a whole frame and is not counted.
    EXPECT_EQ (script.countSent (CommandTable::program), 3) << "each program command arrived whole once";
}
