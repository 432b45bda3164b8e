#include "HexRecords.h"
#include "ReferenceFrames.h"
#include "UnitModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

/*  The unit model that the core's scripts and the session's fuzz target trust: each rule it
    checks is seen broken here, and its answers keep their order. */

using testsupport::Bytes;
using testsupport::recordBytes;
using testsupport::wireFrame;

namespace
{
    // Four data lines and the end: three program commands.
    UnitModel::Image goodImage()
    {
        UnitModel::Image image;
        image.good = true;

        for (uint16_t line = 0; line < 4; ++line)
            image.lines.push_back (recordBytes (0, (uint16_t) (line * 4), { 1, 2, 3, (uint8_t) line }));

        image.lines.push_back (recordBytes (1, 0, {}));
        return image;
    }

    Bytes programOf (const UnitModel::Image& image, size_t first)
    {
        Bytes payload { 3 };

        for (auto i = first; i < std::min (first + 2, image.lines.size()); ++i)
            payload.insert (payload.end(), image.lines[i]->begin(), image.lines[i]->end());

        return payload;
    }

    // A frame as the host writes it: 64-byte output reports after report ID 0, the last one cut short.
    void write (UnitModel& unit, const Bytes& frame, UnitModel::TimeMs now = 0)
    {
        for (size_t start = 0; start < frame.size(); start += 64)
        {
            Bytes report { 0 };
            report.insert (report.end(), frame.begin() + (long) start, frame.begin() + (long) std::min (frame.size(), start + 64));
            unit.writeReport (report.data(), report.size(), now);
        }
    }

    void send (UnitModel& unit, const Bytes& payload, UnitModel::TimeMs now = 0) { write (unit, wireFrame (payload), now); }
}

TEST (UnitModel, RecordsEachRuleTheHostBreaks)
{
    struct Case
    {
        const char* rule;
        bool goodImage;
        std::function<void (UnitModel&, const UnitModel::Image&)> host;
    };

    const std::vector<Case> cases {
        { "a frame with a bad CRC", true, [] (UnitModel& u, const UnitModel::Image&)
          {
              auto frame = wireFrame ({ 1 });
              frame[2] ^= 0x20;
              write (u, frame);
          } },
        { "an unescaped SOH in a frame", true, [] (UnitModel& u, const UnitModel::Image&) { write (u, { 0x01, 0x01, 0x01, 0x00, 0x04 }); } },
        { "a frame that does not start with SOH", true, [] (UnitModel& u, const UnitModel::Image&) { write (u, { 0x02, 0x04 }); } },
        { "a command the host never sends", true, [] (UnitModel& u, const UnitModel::Image&) { send (u, { 4 }); } },
        { "a command other than program with a payload", true, [] (UnitModel& u, const UnitModel::Image&) { send (u, { 2, 0 }); } },
        { "an image that fails the check saw an erase", false, [] (UnitModel& u, const UnitModel::Image&) { send (u, { 1 }); send (u, { 2 }); } },
        { "a program command that does not carry the image's next lines", true, [] (UnitModel& u, const UnitModel::Image& image)
          {
              send (u, { 2 });
              send (u, programOf (image, 0));
              send (u, programOf (image, 4));
          } },
        { "the unit was started without every line of the image since its last erase", true, [] (UnitModel& u, const UnitModel::Image& image)
          {
              send (u, { 2 });
              send (u, programOf (image, 0));
              send (u, { 5 });
          } },
        { "a command after the start", true, [] (UnitModel& u, const UnitModel::Image& image)
          {
              send (u, { 2 });

              for (size_t first = 0; first < image.lines.size(); first += 2)
                  send (u, programOf (image, first));

              send (u, { 5 });
              send (u, { 1 });
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rule);
        auto image = goodImage();
        image.good = c.goodImage;
        UnitModel unit (image);
        c.host (unit, image);

        EXPECT_EQ (unit.getFirstBrokenRule(), c.rule);
    }
}

// A whole update in order breaks nothing, and leaves the flash the image's records.
TEST (UnitModel, AWholeUpdateInOrderLeavesTheImageAndBreaksNothing)
{
    const auto image = goodImage();
    UnitModel unit (image);
    send (unit, { 1 });
    send (unit, { 2 });

    for (size_t first = 0; first < image.lines.size(); first += 2)
    {
        send (unit, programOf (image, first));
        send (unit, programOf (image, first));   // a re-send is no gap
    }

    send (unit, { 5 });

    EXPECT_EQ (unit.countBrokenRules(), 0) << unit.getFirstBrokenRule();
    const auto report = unit.getReport();
    EXPECT_TRUE (report.holdsImage);
    EXPECT_EQ (report.starts, 1);
    EXPECT_EQ (unit.getFlash().size(), image.lines.size());
}

// Answers come in the order of their commands, each in its own input report: a quick answer
// waits behind a slow one, a held one holds every later one, and a unit gone fails every read.
TEST (UnitModel, AnswersKeepTheOrderOfTheirCommands)
{
    UnitModel::Step slow;
    slow.delayMs = 100;
    UnitModel::Step held;
    held.hold = UnitModel::Hold::untilDeadline;
    UnitModel::Step gone;
    gone.answer = UnitModel::Answer::unplug;

    UnitModel unit (goodImage(), UnitModel::scripted ({ slow, {}, held, {}, gone }), 5, 1);
    send (unit, { 1 }, 1000);
    send (unit, { 2 }, 1010);

    ASSERT_EQ (unit.readableFrom(), 1100);
    auto identify = wireFrame ({ 1, 5, 1 });
    identify.resize (64, 0);
    EXPECT_EQ (unit.read().bytes, identify);
    ASSERT_EQ (unit.readableFrom(), 1100) << "the erase answer, due at 1010, waited behind it";
    auto erase = wireFrame ({ 2 });
    erase.resize (64, 0);
    EXPECT_EQ (unit.read().bytes, erase);

    send (unit, { 1 }, 2000);
    send (unit, { 1 }, 2001);
    EXPECT_FALSE (unit.readableFrom().has_value()) << "held, and the answer behind it too";
    unit.releaseHeldAnswers (UnitModel::Hold::untilDeadline);
    EXPECT_TRUE (unit.readableFrom().has_value());
    unit.read();
    unit.read();

    send (unit, { 1 }, 3000);
    EXPECT_TRUE (unit.isUnplugged());
    EXPECT_TRUE (unit.read().fails);
    EXPECT_EQ (unit.countBrokenRules(), 0) << unit.getFirstBrokenRule();
}

// A report lost on its way: the unit drops the frame it was collecting, and what comes before
// the next SOH; the frame sent again whole is taken.
TEST (UnitModel, AfterALostReportTheNextWholeFrameIsTaken)
{
    // Two wide lines: their program command takes two reports.
    UnitModel::Image image;
    image.good = true;
    image.lines = { recordBytes (0, 0, Bytes (28, 0x80)), recordBytes (0, 28, Bytes (28, 0x81)), recordBytes (1, 0, {}) };

    UnitModel unit (image);
    send (unit, { 2 });

    Bytes frame = wireFrame (programOf (image, 0));
    ASSERT_GT (frame.size(), 64u);
    const Bytes first (frame.begin(), frame.begin() + 64), second (frame.begin() + 64, frame.end());

    write (unit, first);
    unit.reportLost();       // the second report
    unit.reportLost();       // the first, sent again
    write (unit, second);    // no SOH: dropped
    write (unit, frame);

    EXPECT_EQ (unit.countBrokenRules(), 0) << unit.getFirstBrokenRule();
    EXPECT_EQ (unit.getReport().programs, 1);
}
