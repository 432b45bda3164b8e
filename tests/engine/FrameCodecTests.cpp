/*
 * Checks the framing between payloads and HID reports in both directions. Outgoing, a payload gets
 * its CRC, is escaped and enclosed in SOH and EOT, and is then cut into reports behind a report ID
 * of 0. Incoming, chunks of any split are fed into a state that persists between calls, until a
 * frame with a matching CRC is complete. That frame then blocks further input until its flag is
 * cleared. Expected bytes come from literals or from the separate test encoder, so that an error
 * shared by both directions still shows.
 */
#include "FrameCodec.h"
#include "ReferenceFrames.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<juce::uint8>;

// The tests' own encoder, so the assembler is not checked against itself.
using testsupport::wireFrame;

namespace
{
    // The values run from 0x20 to 0x5f and then repeat, which keeps clear of SOH, EOT and DLE.
    Bytes payloadOfLength (size_t length)
    {
        Bytes payload;

        for (size_t i = 0; i < length; ++i)
            payload.push_back ((juce::uint8) (0x20 + i % 64)); // no control bytes: one wire byte each

        return payload;
    }

    // The last chunk holds what remains, so 130 bytes in chunks of 64 give 64, 64 and 2. The
    // std::min keeps the end iterator inside the vector.
    std::vector<Bytes> splitIntoChunks (const Bytes& wire, size_t chunkSize)
    {
        std::vector<Bytes> chunks;

        for (size_t i = 0; i < wire.size(); i += chunkSize)
            chunks.emplace_back (wire.begin() + (long) i, wire.begin() + (long) std::min (wire.size(), i + chunkSize));

        return chunks;
    }

    Bytes concat (std::initializer_list<Bytes> parts)
    {
        Bytes all;

        for (auto& p : parts)
            all.insert (all.end(), p.begin(), p.end());

        return all;
    }

    struct Receiver : FrameCodec::ReceiveState
    {
        void feed (const Bytes& chunk, juce::uint16 length)
        {
            // The length is passed apart from the vector's size so that a test can claim a length
            // the chunk does not have.
            FrameCodec::collectFrameBytes (chunk.data(), length, *this);
        }

        void feed (const Bytes& chunk) { feed (chunk, (juce::uint16) chunk.size()); }

        // Drops the two CRC bytes that are stored behind the payload. Call it once a frame is
        // complete: with fewer than two bytes stored, the end would lie before the start.
        Bytes payload() const { return Bytes (inFrame, inFrame + inFrameLength - 2); }
    };
}

TEST (FrameCrc, MatchesTheCheckValueOfCrc16Xmodem)
{
    const juce::uint8 digits[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };
    EXPECT_EQ (FrameCodec::frameCrc (digits, sizeof (digits)), 0x31c3);
    // No bytes leave the start value, which is 0 for this CRC.
    EXPECT_EQ (FrameCodec::frameCrc (digits, 0), 0);

    const juce::uint8 identify[] = { 0x01 };
    // With a start value of 0, the single set bit moves up to the top in seven shifts; the eighth
    // pushes it out and leaves the polynomial itself, 0x1021.
    EXPECT_EQ (FrameCodec::frameCrc (identify, 1), 0x1021);
}

TEST (EncodeFrame, CommandsEncodeByteForByte)
{
    // Each row reads report ID, SOH, payload, CRC low byte first, EOT. For 0x02 the CRC is 0x2042,
    // sent as 42 20. For 0x01 it is 0x1021, whose high byte equals DLE and goes out as 10 10.
    const std::vector<std::pair<juce::uint8, Bytes>> cases {
        { 0x01, { 0x00, 0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04 } }, // identify: payload and CRC high byte escaped
        { 0x02, { 0x00, 0x01, 0x02, 0x42, 0x20, 0x04 } },             // erase
        { 0x05, { 0x00, 0x01, 0x05, 0xa5, 0x50, 0x04 } },             // startApplication
    };

    for (const auto& [code, expected] : cases)
    {
        juce::uint8 out[FrameCodec::outFrameSize];
        juce::uint16 length = 0;
        juce::uint8 payload[FrameCodec::payloadScratchSize] { code };

        ASSERT_TRUE (FrameCodec::encodeFrame (payload, sizeof (payload), 1, out, sizeof (out), length));
        EXPECT_EQ (Bytes (out, out + length), expected) << "command " << (int) code;
    }
}

TEST (EncodeFrame, RefusesWhatDoesNotFit)
{
    juce::uint8 out[FrameCodec::outFrameSize];
    // Starts above the limit, so the check after the first call fails unless encodeFrame sets the
    // length itself.
    juce::uint16 length = 99;

    juce::uint8 payload[FrameCodec::payloadScratchSize];

    // 60 plain payload bytes + 2 CRC + report ID, SOH, EOT = 65: exactly one output report.
    for (int i = 0; i < 61; ++i)
        payload[i] = 0x20;

    EXPECT_TRUE (FrameCodec::encodeFrame (payload, sizeof (payload), 60, out, 65, length));
    EXPECT_LE (length, 65);

    // One more payload byte makes 66, and a refusal must also reset the length left by the call
    // before.
    EXPECT_FALSE (FrameCodec::encodeFrame (payload, sizeof (payload), 61, out, 65, length));
    EXPECT_EQ (length, 0);

    EXPECT_FALSE (FrameCodec::encodeFrame (payload, sizeof (payload), 0, out, sizeof (out), length));
    EXPECT_FALSE (FrameCodec::encodeFrame (payload, sizeof (payload), 999, out, sizeof (out), length));

    // The CRC must fit behind the payload in the caller's buffer.
    EXPECT_FALSE (FrameCodec::encodeFrame (payload, 61, 60, out, sizeof (out), length));
}

// Frame lengths below are without the report ID: a report carries 64 of the frame's bytes.
TEST (WriteFrameAsReports, SplitsAtTheReportLength)
{
    struct Case { size_t frameLength; std::vector<size_t> writeLengths; };

    // Each write is the report ID plus up to 64 frame bytes. For 998 that is 15 full reports with
    // 960 bytes and a last one with 38, so 39 with its ID.
    const Case cases[] = {
        { 63,  { 64 } },
        { 64,  { 65 } },
        { 65,  { 65, 2 } },       // the last byte (EOT) alone in the second report
        { 128, { 65, 65 } },
        { 129, { 65, 65, 2 } },
        { 998, { 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 39 } },
    };

    for (const auto& c : cases)
    {
        Bytes frame { 0x00 };

        // A period of 200 is no multiple of 64, so neighbouring reports differ and a swapped or
        // repeated one shows in the joined bytes.
        for (size_t i = 0; i < c.frameLength; ++i)
            frame.push_back ((juce::uint8) (0x20 + i % 200));

        std::vector<Bytes> writes;
        const bool written = FrameCodec::writeFrameAsReports (frame.data(), frame.size(), [&] (const juce::uint8* report, size_t length)
        {
            writes.emplace_back (report, report + length);
            return (int) length;
        });

        EXPECT_TRUE (written);
        std::vector<size_t> lengths;
        Bytes joined { 0x00 };

        for (const auto& w : writes)
        {
            lengths.push_back (w.size());
            EXPECT_EQ (w[0], 0x00) << "every report starts with report ID 0";
            // Leaves out each report's own ID; joined already starts with the one that belongs to
            // the frame.
            joined.insert (joined.end(), w.begin() + 1, w.end());
        }

        EXPECT_EQ (lengths, c.writeLengths) << c.frameLength << "-byte frame";
        EXPECT_EQ (joined, frame) << c.frameLength << "-byte frame: the reports carry the frame in order";

        if (writes.size() == 1)
        {
            EXPECT_EQ (writes[0], frame) << "a frame that fits a report is written as it is";
        }
    }
}

TEST (WriteFrameAsReports, StopsAtTheFirstReportThatFails)
{
    // 200 bytes behind the ID need four reports (64, 64, 64, 8), so a failure at the second leaves
    // two that must not be sent.
    Bytes frame (1 + 200, 0x20);
    frame[0] = 0x00;
    int calls = 0;

    EXPECT_FALSE (FrameCodec::writeFrameAsReports (frame.data(), frame.size(), [&] (const juce::uint8*, size_t)
    {
        return ++calls == 2 ? -1 : 65;
    }));

    EXPECT_EQ (calls, 2) << "nothing of the frame after the failed report";
}

//==============================================================================
struct AssemblyCase
{
    const char* name;
    std::vector<Bytes> chunks;
    bool complete;
    Bytes payload;
};

TEST (CollectFrameBytes, AssemblesFramesAsTheUnitSendsThem)
{
    // Without its escapes this is payload 01 04 01 and CRC 0xebd5, low byte first.
    const auto identifyAnswer = Bytes { 0x01, 0x10, 0x01, 0x10, 0x04, 0x10, 0x01, 0xd5, 0xeb, 0x04 };
    const auto longestAccepted = wireFrame (payloadOfLength (250)); // 252 content bytes
    const auto tooLong = wireFrame (payloadOfLength (251));         // 253 content bytes

    auto padded = [] (Bytes chunk, size_t size) { chunk.resize (size, 0x00); return chunk; };

    // In the row of length 2, the content 00 00 is the correct CRC of an empty payload, so the
    // frame has to be refused for its length and not for its CRC. The padded rows put the limit
    // for one chunk between 99 and 100 bytes, even though the frame itself is short and comes
    // first. The escape row cuts the answer directly after its first DLE.
    const std::vector<AssemblyCase> cases {
        { "identify answer", { identifyAnswer }, true, { 0x01, 0x04, 0x01 } },
        { "escape carried across chunks",
          { Bytes (identifyAnswer.begin(), identifyAnswer.begin() + 2), Bytes (identifyAnswer.begin() + 2, identifyAnswer.end()) },
          true, { 0x01, 0x04, 0x01 } },
        { "252 content bytes", splitIntoChunks (longestAccepted, 64), true, payloadOfLength (250) },
        { "253 content bytes", splitIntoChunks (tooLong, 64), false, {} },
        { "99 byte chunk", { padded (wireFrame ({ 0x03 }), 99) }, true, { 0x03 } },
        { "100 byte chunk", { padded (wireFrame ({ 0x03 }), 100) }, false, {} },
        { "two frames in one chunk", { concat ({ wireFrame ({ 0x02 }), wireFrame ({ 0x03 }) }) }, true, { 0x02 } },
        { "SOH in mid-frame", { concat ({ Bytes { 0x01, 0x33, 0x44 }, wireFrame ({ 0x03 }) }) }, true, { 0x03 } },
        { "garbage before SOH", { concat ({ Bytes { 0x55, 0x66, 0x00 }, wireFrame ({ 0x03, 0x07 }) }) }, true, { 0x03, 0x07 } },
        { "content of length 2", { Bytes { 0x01, 0x00, 0x00, 0x04 } }, false, {} },
        { "bad CRC", { Bytes { 0x01, 0x03, 0x00, 0x00, 0x04 } }, false, {} },
    };

    for (const auto& c : cases)
    {
        Receiver r;

        for (const auto& chunk : c.chunks)
            r.feed (chunk);

        EXPECT_EQ (r.inFrameComplete, c.complete) << c.name;

        if (c.complete && r.inFrameComplete)
        {
            EXPECT_EQ (r.payload(), c.payload) << c.name;
        }
    }
}

TEST (CollectFrameBytes, EscapeStateSurvivesTheChunkAndStoresControlBytesAsData)
{
    Receiver r;

    r.feed ({ 0x01, 0x03, 0x10 });
    EXPECT_TRUE (r.escapePending);

    // The SOH after the pending DLE is data, not a restart.
    r.feed ({ 0x01 });
    EXPECT_FALSE (r.escapePending);
    // The stored bytes are 0x03 and the escaped 0x01; a restart at that SOH would have dropped the
    // 0x03.
    EXPECT_EQ (r.inFrameLength, 2);
    EXPECT_EQ (r.inFrame[1], 0x01);
}

TEST (CollectFrameBytes, IgnoresChunksWhileAFrameWaitsAndOverlongChunks)
{
    Receiver r;

    r.feed (wireFrame ({ 0x02 }));
    ASSERT_TRUE (r.inFrameComplete);

    r.feed (wireFrame ({ 0x03 }));
    EXPECT_EQ (r.payload(), Bytes { 0x02 });

    // A second frame that arrived in the same chunk is lost once the first is taken.
    r.inFrameComplete = false;
    // The flag is cleared by hand, as a consumer would do; an empty chunk must not bring a frame
    // back.
    r.feed ({}, 0);
    EXPECT_FALSE (r.inFrameComplete);

    // A chunk longer than any report is ignored whole.
    const auto frame = wireFrame ({ 0x03 });
    // The claimed length is far beyond the vector's real size, so it has to be refused before any
    // byte is read.
    r.feed (frame, 65535);
    EXPECT_FALSE (r.inFrameComplete);
    // Payload 0x02 and its two CRC bytes.
    EXPECT_EQ (r.inFrameLength, 3); // still the first frame, untouched
}
