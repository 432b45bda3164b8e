#include "HexRecords.h"
#include "UnitFrameCodec.h"
#include "simunit_control.h"

#include <hidapi/hidapi.h>

#include <gtest/gtest.h>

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

TEST_F (SimulatedUnitTest, DelayedAnswerWakesWaitingRead)
{
    simunit_set_answer_delay_ms (50);
    sendPayload ({ 1 });

    Bytes buffer (64);
    EXPECT_EQ (hid_read_timeout (device, buffer.data(), buffer.size(), 60000), SIMUNIT_REPORT_SIZE);
    EXPECT_EQ (buffer, padded (identifyAnswer));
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

} // namespace
