#include "AnswerGate.h"
#include "HexRecords.h"
#include "UnitFrameCodec.h"
#include "simunit_control.h"

#include <hidapi/hidapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

const Bytes identifyAnswer { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xD5, 0xEB, 0x04 }; // payload 01 04 01

using testsupport::recordBytes;

Bytes concat (Bytes first, const Bytes& second)
{
    first.insert (first.end(), second.begin(), second.end());
    return first;
}

class SimulatedUnitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simunit_reset();
        device = openUnit();
        ASSERT_NE (device, nullptr);
    }

    void TearDown() override
    {
        if (device != nullptr)
            hid_close (device);
    }

    static hid_device* openUnit()
    {
        auto* list = hid_enumerate (SIMUNIT_VENDOR_ID, SIMUNIT_PRODUCT_ID);

        if (list == nullptr)
            return nullptr;

        auto* opened = hid_open_path (list->path);
        hid_free_enumeration (list);

        if (opened != nullptr)
            hid_set_nonblocking (opened, 1);

        return opened;
    }

    int writeBytes (const Bytes& bytes)
    {
        return hid_write (device, bytes.data(), bytes.size());
    }

    /** The command as the host hands it to hid_write: report ID 0, then the frame. */
    int sendPayload (const Bytes& payload)
    {
        return writeBytes (concat ({ 0 }, simunit::UnitFrameCodec::encode (payload)));
    }

    /** One non-blocking read: the report, or nothing. */
    Bytes readReport()
    {
        Bytes buffer (245);
        auto count = hid_read (device, buffer.data(), buffer.size());
        buffer.resize ((size_t) std::max (count, 0));
        return buffer;
    }

    static Bytes padded (Bytes bytes)
    {
        bytes.resize (SIMUNIT_REPORT_SIZE, 0);
        return bytes;
    }

    static simunit_stats stats()
    {
        simunit_stats s;
        simunit_get_stats (&s);
        return s;
    }

    hid_device* device = nullptr;
};

// Known frames, worked out by hand, anchor both the unit and the encoder the other tests use.
TEST_F (SimulatedUnitTest, KnownCommandFramesGetKnownAnswers)
{
    struct Case { Bytes payload, written, answer; };
    const Case cases[] = {
        { { 1 }, { 0x00, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 }, identifyAnswer },
        { { 2 }, { 0x00, 0x01, 0x02, 0x42, 0x20, 0x04 },             { 0x01, 0x02, 0x42, 0x20, 0x04 } },
        { { 5 }, { 0x00, 0x01, 0x05, 0xA5, 0x50, 0x04 },             {} },
    };

    for (auto& c : cases)
    {
        EXPECT_EQ (concat ({ 0 }, simunit::UnitFrameCodec::encode (c.payload)), c.written);
        EXPECT_EQ (writeBytes (c.written), (int) c.written.size());
        EXPECT_EQ (readReport(), c.answer.empty() ? Bytes() : padded (c.answer));
    }

    auto s = stats();
    EXPECT_EQ (s.commands, 3u);
    EXPECT_EQ (s.start_requests, 1u);
    EXPECT_EQ (s.max_write_length, 8u);
}

TEST_F (SimulatedUnitTest, BadFrameCrcIsCountedAndNotAnswered)
{
    EXPECT_EQ (writeBytes ({ 0x00, 0x01, 0x02, 0x42, 0x21, 0x04 }), 6);

    EXPECT_TRUE (readReport().empty());
    auto s = stats();
    EXPECT_EQ (s.bad_crc_frames, 1u);
    EXPECT_EQ (s.commands, 0u);
    EXPECT_EQ (s.erases, 0u);
}

TEST_F (SimulatedUnitTest, BadRecordChecksumIsCountedAndNotAnswered)
{
    sendPayload ({ 2 });
    EXPECT_EQ (readReport(), padded ({ 0x01, 0x02, 0x42, 0x20, 0x04 }));

    auto good = recordBytes (0x00, 0x0100, { 0x11, 0x22 });
    auto bad = recordBytes (0x00, 0x0102, { 0x33, 0x44 });
    bad.back() ^= 0x01;
    sendPayload (concat (concat ({ 3 }, good), bad));

    EXPECT_TRUE (readReport().empty());
    auto s = stats();
    EXPECT_EQ (s.bad_checksum_records, 1u);
    EXPECT_EQ (s.programs, 0u);
    EXPECT_EQ (s.flash_bytes, 0u);  // the good record of the command is not written either
}

TEST_F (SimulatedUnitTest, WriteLongerThanOneReportIsRefused)
{
    auto eraseFrame = padded (concat ({ 0 }, simunit::UnitFrameCodec::encode ({ 2 })));
    eraseFrame.push_back (0);  // report ID + 64 bytes: the longest write there is
    EXPECT_EQ (writeBytes (eraseFrame), SIMUNIT_REPORT_SIZE + 1);
    EXPECT_EQ (readReport().size(), (size_t) SIMUNIT_REPORT_SIZE);

    eraseFrame.push_back (0);
    EXPECT_EQ (writeBytes (eraseFrame), -1);
    EXPECT_TRUE (readReport().empty());

    auto s = stats();
    EXPECT_EQ (s.oversize_writes, 1u);
    EXPECT_EQ (s.erases, 1u);
    EXPECT_EQ (s.max_write_length, (uint64_t) SIMUNIT_REPORT_SIZE + 2);
}

// A frame longer than one report arrives as consecutive reports, each report ID 0 and the
// frame's next 64 bytes; the unit joins them between SOH and EOT.
TEST_F (SimulatedUnitTest, FramesAreJoinedAcrossReports)
{
    sendPayload ({ 2 });
    readReport();

    // Two records of escaped bytes: a 107-byte write that has to go as two reports.
    const auto records = concat (recordBytes (0x00, 0x0200, Bytes (16, 0x10)), recordBytes (0x00, 0x0210, Bytes (16, 0x04)));
    const auto frame = concat ({ 0 }, simunit::UnitFrameCodec::encode (concat ({ 3 }, records)));
    ASSERT_GT (frame.size(), (size_t) SIMUNIT_REPORT_SIZE + 1);

    const auto firstReport = Bytes (frame.begin(), frame.begin() + SIMUNIT_REPORT_SIZE + 1);
    const auto secondReport = concat ({ 0 }, Bytes (frame.begin() + SIMUNIT_REPORT_SIZE + 1, frame.end()));

    struct Case
    {
        const char* name;
        std::vector<Bytes> writes;
        std::vector<unsigned> lost;
        uint64_t programs, malformed;
    };

    const Case cases[] = {
        { "two reports",                     { firstReport, secondReport },              {},  1, 0 },
        { "second report lost, then resent", { firstReport, secondReport, firstReport, secondReport }, { 2 }, 1, 1 },
        { "zero-padded first report",        { Bytes (firstReport.begin(), firstReport.end() - 1), secondReport }, {}, 0, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        simunit_reset();
        hid_close (device);
        device = openUnit();
        sendPayload ({ 2 });
        readReport();

        for (auto lost : c.lost)
            simunit_lose_write (lost + 1);  // after the erase

        for (auto& write : c.writes)
            EXPECT_EQ (writeBytes (write), (int) write.size());

        auto s = stats();
        EXPECT_EQ (s.programs, c.programs);
        EXPECT_EQ (s.malformed_frames, c.malformed);
        EXPECT_EQ (s.frames_over_several_reports, 1u);
        EXPECT_EQ (s.max_reports_per_frame, 2u);

        if (c.programs == 1)
        {
            EXPECT_EQ (readReport(), padded ({ 0x01, 0x03, 0x63, 0x30, 0x04 }));
            EXPECT_EQ (simunit_flash_read (0x0200), 0x10);
            EXPECT_EQ (simunit_flash_read (0x021f), 0x04);

            simunit_write_entry last {};
            ASSERT_TRUE (simunit_get_write (simunit_write_log_size() - 1, &last));
            EXPECT_EQ (last.frame_reports, 2u);
            EXPECT_EQ (last.outcome, SIMUNIT_WRITE_ACCEPTED);
        }
        else
        {
            // The padding of a short first report becomes frame content: its CRC fails.
            EXPECT_EQ (s.bad_crc_frames, 1u);
        }
    }
}

TEST_F (SimulatedUnitTest, EraseAndProgramPutBytesAtLinearAddresses)
{
    // Data that must be escaped on the wire, running across a 64 KiB boundary.
    const Bytes data { 0x01, 0x04, 0x10, 0xAA, 0x00, 0xFF, 0x10, 0x04, 0x01, 0x55 };
    const Bytes programAnswer = padded (simunit::UnitFrameCodec::encode ({ 3 }));

    sendPayload ({ 2 });
    readReport();
    sendPayload (concat (concat ({ 3 }, recordBytes (0x04, 0x0000, { 0x00, 0x01 })), recordBytes (0x00, 0xFFF8, data)));
    EXPECT_EQ (readReport(), programAnswer);
    sendPayload (concat ({ 3 }, recordBytes (0x01, 0x0000, {})));
    EXPECT_EQ (readReport(), programAnswer);

    std::vector<uint32_t> addresses;

    for (uint32_t i = 0; i < data.size(); ++i)
        addresses.push_back (0x0001FFF8u + i);

    EXPECT_EQ (simunit_flash_equals (addresses.data(), data.data(), data.size()), 1);
    EXPECT_EQ (simunit_flash_read (0x00020001), 0x55);
    EXPECT_EQ (simunit_flash_read (0x0000FFF8), -1);
    EXPECT_EQ (stats().eof_records, 1u);

    sendPayload ({ 2 });
    EXPECT_EQ (simunit_flash_get (nullptr, nullptr, 0), 0u);
}

TEST_F (SimulatedUnitTest, UnplugFailsReadsWritesAndEnumeration)
{
    simunit_set_unplug_after (1);
    sendPayload ({ 1 });

    EXPECT_EQ (readReport().size(), (size_t) SIMUNIT_REPORT_SIZE);  // the answer still arrives
    Bytes buffer (64);
    EXPECT_EQ (hid_read (device, buffer.data(), buffer.size()), -1);
    EXPECT_EQ (sendPayload ({ 2 }), -1);
    EXPECT_EQ (hid_enumerate (SIMUNIT_VENDOR_ID, SIMUNIT_PRODUCT_ID), nullptr);

    auto s = stats();
    EXPECT_EQ (s.unplugged, 1u);
    EXPECT_EQ (s.reads_after_unplug, 1u);
    EXPECT_EQ (s.writes_after_unplug, 1u);
    EXPECT_EQ (s.erases, 0u);
}

// A unit plugged in at a chosen listing from now: a host that must list it only from a
// known listing on (one that first missed it) gets it there, and not one listing sooner.
TEST_F (SimulatedUnitTest, PluggedInAtTheChosenListing)
{
    auto listsTheUnit = []
    {
        auto* list = hid_enumerate (SIMUNIT_VENDOR_ID, SIMUNIT_PRODUCT_ID);
        hid_free_enumeration (list);
        return list != nullptr;
    };

    simunit_unplug();
    simunit_plug_in_at_enumeration (3);
    EXPECT_FALSE (listsTheUnit());
    EXPECT_FALSE (listsTheUnit());
    EXPECT_EQ (stats().unplugged, 1u);
    EXPECT_TRUE (listsTheUnit());
    EXPECT_EQ (stats().unplugged, 0u);
    auto* pluggedIn = openUnit();
    EXPECT_NE (pluggedIn, nullptr);

    if (pluggedIn != nullptr)
        hid_close (pluggedIn);

    // Once only: unplugged again, it stays away.
    simunit_unplug();
    EXPECT_FALSE (listsTheUnit());
    EXPECT_FALSE (listsTheUnit());
    EXPECT_FALSE (listsTheUnit());
}

TEST_F (SimulatedUnitTest, DelayedAnswerWakesWaitingRead)
{
    simunit_set_answer_delay_ms (50);
    sendPayload ({ 1 });

    Bytes buffer (64);
    EXPECT_EQ (hid_read_timeout (device, buffer.data(), buffer.size(), 60000), SIMUNIT_REPORT_SIZE);
    EXPECT_EQ (buffer, padded (identifyAnswer));
}

// A command lost on its way in is neither acted on nor answered; it keeps its ordinal, so the
// selections count it: by ordinal, or as the n-th command with its code.
TEST_F (SimulatedUnitTest, LostCommandsAreNeitherActedOnNorAnswered)
{
    simunit_effect_command (SIMUNIT_LOSE_COMMAND, 2);                  // the first erase
    simunit_effect_code_occurrence (SIMUNIT_LOSE_COMMAND, 1, 2);      // the second identify

    for (const Bytes& payload : { Bytes { 1 }, Bytes { 2 }, Bytes { 2 }, Bytes { 1 }, Bytes { 1 } })
        sendPayload (payload);

    const auto s = stats();
    EXPECT_EQ (s.commands, 5u);
    EXPECT_EQ (s.lost_commands, 2u);
    EXPECT_EQ (s.erases, 1u);
    EXPECT_EQ (s.identifies, 2u);
    EXPECT_EQ (s.answers_sent, 3u);

    simunit_write_entry entry {};
    ASSERT_EQ (simunit_get_write (1, &entry), 1);
    EXPECT_EQ (entry.outcome, SIMUNIT_WRITE_LOST);
    EXPECT_EQ (entry.ordinal, 2u);
}

// A unit busy with one command answers the ones after it only afterwards: with answers in
// order, one held past its time holds those behind it; by default, they overtake it.
TEST_F (SimulatedUnitTest, AnswersInOrderWaitBehindAHeldAnswer)
{
    const Bytes eraseAnswer { 0x01, 0x02, 0x42, 0x20, 0x04 };

    for (const bool inOrder : { true, false })
    {
        SCOPED_TRACE (inOrder ? "in order" : "by due time");
        simunit_set_answers_in_order (inOrder ? 1 : 0);
        simunit_set_command_delay_ms ((unsigned) stats().commands + 1, 300);
        sendPayload ({ 1 });
        sendPayload ({ 2 });

        Bytes first (64), second (64);
        ASSERT_EQ (hid_read_timeout (device, first.data(), first.size(), 60000), SIMUNIT_REPORT_SIZE);
        ASSERT_EQ (hid_read_timeout (device, second.data(), second.size(), 60000), SIMUNIT_REPORT_SIZE);
        EXPECT_EQ (first, padded (inOrder ? identifyAnswer : eraseAnswer));
        EXPECT_EQ (second, padded (inOrder ? eraseAnswer : identifyAnswer));
    }
}

// A read already waiting, with a time-out far off, returns with the frame a test injects:
// at once, or once its delay has passed. Without a wake-up it would return nothing.
TEST_F (SimulatedUnitTest, InjectedFrameWakesReadAlreadyWaiting)
{
    for (unsigned delayMs : { 0u, 50u })
    {
        SCOPED_TRACE (delayMs);
        const auto readsBefore = stats().reads;
        Bytes buffer (64);
        int count = 0;
        std::thread reader ([&] { count = hid_read_timeout (device, buffer.data(), buffer.size(), 60000); });

        // The read counts itself before it waits, under the lock that getting the stats takes.
        while (stats().reads == readsBefore)
            std::this_thread::yield();

        const uint8_t identifyPayload[] { 0x01, 0x04, 0x01 };
        simunit_inject (identifyPayload, sizeof (identifyPayload), delayMs);
        reader.join();
        EXPECT_EQ (count, SIMUNIT_REPORT_SIZE);
        EXPECT_EQ (buffer, padded (identifyAnswer));
    }
}

//==============================================================================
// The gate holds an answer for as long as a test looks at what the program shows meanwhile;
// opening it hands the answer to a read that is already waiting, at once.
TEST_F (SimulatedUnitTest, GateHoldsTheAnswerUntilOpened)
{
    struct Case { const char* name; void (*shut)(); };
    const Case cases[] = {
        { "by ordinal", [] { simunit_gate_answer_to_ordinal (2); } },
        { "by code",    [] { simunit_gate_answer_to_code (2, 1); } },
    };
    const auto eraseAnswer = padded (simunit::UnitFrameCodec::encode ({ 2 }));

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        simunit_reset();
        hid_close (device);
        device = openUnit();
        c.shut();

        sendPayload ({ 1 });
        EXPECT_EQ (readReport(), padded (identifyAnswer));
        EXPECT_EQ (simunit_wait_for_gate (0), 0);

        sendPayload ({ 2 });
        ASSERT_EQ (simunit_wait_for_gate (60000), 1);
        EXPECT_TRUE (readReport().empty());
        EXPECT_EQ (stats().reports_pending, 1u);

        Bytes buffer (64);
        int count = 0;
        std::thread reader ([&] { count = hid_read_timeout (device, buffer.data(), buffer.size(), 60000); });
        std::this_thread::sleep_for (std::chrono::milliseconds (100));   // still held: the read waits on
        EXPECT_EQ (stats().reports_read, 1u);

        simunit_open_gate();
        reader.join();
        EXPECT_EQ (count, SIMUNIT_REPORT_SIZE);
        EXPECT_EQ (buffer, eraseAnswer);

        auto s = stats();
        EXPECT_EQ (s.gate_holding, 0u);
        EXPECT_EQ (s.gate_holds, 1u);
        EXPECT_EQ (s.erases, 1u);

        // A point is reached once: the next erase is answered at once.
        sendPayload ({ 1 });
        readReport();
        sendPayload ({ 2 });
        EXPECT_EQ (readReport(), eraseAnswer);
    }
}

// What the unit sends after the held answer waits behind it; re-sends of the held command,
// which a host sends when the gate outlasts its time-out, get no second answer.
TEST_F (SimulatedUnitTest, GateKeepsOrderAndAnswersAReSentCommandOnce)
{
    simunit_gate_answer_to_code (3, 2);
    const auto programAnswer = padded (simunit::UnitFrameCodec::encode ({ 3 }));
    const auto first = concat ({ 3 }, recordBytes (0x00, 0x0100, { 0x11 }));
    const auto second = concat ({ 3 }, recordBytes (0x00, 0x0101, { 0x22 }));

    sendPayload ({ 2 });
    readReport();
    sendPayload (first);
    EXPECT_EQ (readReport(), programAnswer);

    sendPayload (second);
    sendPayload (second);   // the host's re-send
    ASSERT_EQ (simunit_wait_for_gate (60000), 1);
    const uint8_t injected[] { 0x04, 0x07, 0x09 };
    simunit_inject (injected, sizeof (injected), 0);
    sendPayload ({ 1 });
    EXPECT_TRUE (readReport().empty());

    simunit_open_gate();
    sendPayload (second);   // the re-send that crossed the answer, but after another command: answered
    EXPECT_EQ (readReport(), programAnswer);
    EXPECT_EQ (readReport(), padded (simunit::UnitFrameCodec::encode ({ 0x04, 0x07, 0x09 })));
    EXPECT_EQ (readReport(), padded (identifyAnswer));
    EXPECT_EQ (readReport(), programAnswer);
    EXPECT_TRUE (readReport().empty());

    auto s = stats();
    EXPECT_EQ (s.gate_absorbed_repeats, 1u);
    EXPECT_EQ (s.programs, 3u);
    EXPECT_EQ (s.frames_by_code[3], 4u);
    EXPECT_EQ (simunit_flash_read (0x0101), 0x22);
}

TEST_F (SimulatedUnitTest, ReSentCommandThatCrossesTheOpeningIsAnsweredOnce)
{
    simunit_gate_answer_to_code (1, 1);
    sendPayload ({ 1 });
    ASSERT_EQ (simunit_wait_for_gate (60000), 1);
    simunit_open_gate();
    sendPayload ({ 1 });    // sent before the host read the answer

    EXPECT_EQ (readReport(), padded (identifyAnswer));
    EXPECT_TRUE (readReport().empty());
    EXPECT_EQ (stats().gate_absorbed_repeats, 1u);
}

// Once the host has read the held answer, the same command is a new one and is answered:
// a host confirms with another identify after one it had to send again.
TEST_F (SimulatedUnitTest, TheSameCommandAfterTheHeldAnswerWasReadIsAnswered)
{
    simunit_gate_answer_to_code (1, 1);
    sendPayload ({ 1 });
    ASSERT_EQ (simunit_wait_for_gate (60000), 1);
    sendPayload ({ 1 });    // the host's re-send while the gate holds
    simunit_open_gate();

    EXPECT_EQ (readReport(), padded (identifyAnswer));
    EXPECT_TRUE (readReport().empty());
    sendPayload ({ 1 });    // the confirmation
    EXPECT_EQ (readReport(), padded (identifyAnswer));
    EXPECT_EQ (stats().gate_absorbed_repeats, 1u);
}

// An unplugged unit takes what the gate holds with it; plugged in again it answers afresh.
TEST_F (SimulatedUnitTest, UnpluggingDropsWhatTheGateHolds)
{
    simunit_gate_answer_to_code (1, 1);
    sendPayload ({ 1 });
    ASSERT_EQ (simunit_wait_for_gate (60000), 1);

    simunit_unplug();
    EXPECT_EQ (stats().gate_holding, 0u);
    EXPECT_EQ (stats().reports_pending, 0u);
    simunit_plug_in();
    hid_close (device);
    device = openUnit();
    ASSERT_NE (device, nullptr);

    sendPayload ({ 1 });
    EXPECT_EQ (readReport(), padded (identifyAnswer));
    EXPECT_EQ (stats().gate_absorbed_repeats, 0u);
}

// Points are reached in turn, each once; a point whose command went by before the point
// ahead of it was passed is never reached.
TEST (AnswerGate, ReadsItsPointsFromText)
{
    struct Case { const char* text; bool understood; std::vector<uint64_t> shutAt; };
    const Case cases[] = {
        { "code:3",                 true,  { 1 } },
        { "code:3,code:3:1800",     true,  { 1, 1800 } },
        { "ordinal:40",             true,  { 40 } },
        { "ordinal:0x28,code:0x03", true,  { 40 } },
        { "code:2",                 true,  {} },
        { "",                       false, {} },
        { "ordinal:0",              false, {} },
        { "code:3:0",               false, {} },
        { "code:256",               false, {} },
        { "cmd:40",                 false, {} },
        { "ordinal:40:2",           false, {} },
        { "code:",                  false, {} },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        simunit::AnswerGate gate;
        EXPECT_EQ (gate.parse (c.text), c.understood);

        // Program commands only, the n-th with ordinal n.
        std::vector<uint64_t> shutAt;

        for (uint64_t ordinal = 1; ordinal <= 2000; ++ordinal)
        {
            if (gate.shutsAt (ordinal, 3, ordinal, { 3, (uint8_t) ordinal }))
            {
                shutAt.push_back (ordinal);
                gate.open();
            }
        }

        EXPECT_EQ (shutAt, c.shutAt);
    }
}

// A test that looked too long at one hold has the gate shut again further on, ahead of the
// points it had set for later.
TEST (AnswerGate, PointsAddedAsNextComeAheadOfThoseStillToCome)
{
    simunit::AnswerGate gate;
    ASSERT_TRUE (gate.parse ("code:3:10,code:3:50"));
    std::vector<uint64_t> shutAt;

    for (uint64_t ordinal = 1; ordinal <= 100; ++ordinal)
    {
        if (gate.shutsAt (ordinal, 3, ordinal, { 3, (uint8_t) ordinal }))
        {
            shutAt.push_back (ordinal);

            if (ordinal == 10)
            {
                EXPECT_TRUE (gate.parseAsNext ("code:3:20"));
            }

            gate.open();
        }
    }

    EXPECT_EQ (shutAt, (std::vector<uint64_t> { 10, 20, 50 }));
    EXPECT_FALSE (gate.parseAsNext ("code:3:x"));
}

} // namespace
