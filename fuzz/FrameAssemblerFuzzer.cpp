/*  The receive side of the frame codec, fed what a device could send: arbitrary chunks,
    and encoded frames cut at arbitrary places.

    Input: a sequence of chunks, each a length byte and that many bytes. The length byte's
    low 7 bits give the length (so chunks of 100 bytes and more occur); its top bit leaves
    a complete frame untaken for the next chunk, which the link never does but the
    assembler must survive; 0xff stands for a failed read (-1 seen as 65535).
    The same bytes then serve as a payload to encode, and as the places to cut the frame.
*/
#include "FrameCodec.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "FuzzTarget.h"
#include "ReferenceFrames.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
    using testsupport::referenceCrc;

    constexpr juce::uint8 untouched = 0xa5;

    // The receive state as the link holds it, with the bytes of its frame buffer past the
    // part the assembler may use, which must never change.
    struct ReceiveSide
    {
        ReceiveSide()
        {
            std::fill (std::begin (state.inFrame), std::end (state.inFrame), untouched);
        }

        struct Snapshot
        {
            juce::uint16 length;
            bool complete, escape;
            juce::uint32 dropped;
            std::vector<juce::uint8> content;

            bool operator== (const Snapshot& other) const
            {
                return length == other.length && complete == other.complete && escape == other.escape
                    && dropped == other.dropped && content == other.content;
            }
        };

        Snapshot snapshot() const
        {
            return { state.inFrameLength, state.inFrameComplete, state.escapePending, state.framesDroppedForCrc,
                     std::vector<juce::uint8> (std::begin (state.inFrame), std::end (state.inFrame)) };
        }

        void feed (const juce::uint8* chunk, juce::uint16 length)
        {
            const auto before = snapshot();
            FrameCodec::collectFrameBytes (chunk, length, state);

            if (length == 0 || length > FrameCodec::maxChunkLength || before.complete)
                FUZZ_CHECK (snapshot() == before, "an ignored chunk changed the receive side");

            FUZZ_CHECK (state.framesDroppedForCrc - before.dropped <= length, "more frames dropped than bytes fed");
            checkInvariants();
        }

        void checkInvariants() const
        {
            FUZZ_CHECK (state.inFrameLength <= FrameCodec::inFrameRestartLength, "collected more than a frame may hold");

            for (size_t i = FrameCodec::inFrameRestartLength; i < FrameCodec::inFrameSize; ++i)
                FUZZ_CHECK (state.inFrame[i] == untouched, "wrote past the frame buffer's used part");

            if (state.inFrameComplete)
            {
                FUZZ_CHECK (state.inFrameLength >= 3, "a complete frame without a payload");
                const auto crc = referenceCrc (state.inFrame, (size_t) state.inFrameLength - 2);
                FUZZ_CHECK (state.inFrame[state.inFrameLength - 2] == (crc & 0xff) && state.inFrame[state.inFrameLength - 1] == (crc >> 8),
                            "a complete frame whose CRC does not match");
            }
        }

        // As the link does after each read.
        std::vector<juce::uint8> takeFrame()
        {
            state.inFrameComplete = false;
            return { state.inFrame, state.inFrame + state.inFrameLength - 2 };
        }

        bool hasFrame() const noexcept { return state.inFrameComplete; }

        FrameCodec::ReceiveState state;
    };

    void feedArbitraryChunks (const uint8_t* data, size_t size)
    {
        ReceiveSide side;
        FuzzInput input (data, size);

        while (! input.isEmpty())
        {
            const auto header = input.next();

            if (header == 0xff)
            {
                // A failed read: the assembler must not look at the buffer at all.
                juce::uint8 buffer[1] { FrameCodec::soh };
                side.feed (buffer, (juce::uint16) -1);
                continue;
            }

            size_t length = 0;
            const auto* bytes = input.take (header & 0x7f, length);

            // A copy of exactly this size, so that ASan sees any read past the chunk.
            std::vector<juce::uint8> chunk (bytes, bytes + length);
            side.feed (chunk.data(), (juce::uint16) length);

            if (side.hasFrame() && (header & 0x80) == 0)
                side.takeFrame();
        }
    }

    // What encodeFrame writes must be the payload's frame as the tests build it, after the
    // report ID; and a frame it refuses must leave both buffers alone past their capacities.
    std::vector<juce::uint8> encodeAndCheck (const std::vector<juce::uint8>& payload, size_t payloadCapacity, size_t capacity)
    {
        std::vector<juce::uint8> payloadBuffer (std::max (payloadCapacity, payload.size()) + 64, untouched);
        std::copy (payload.begin(), payload.end(), payloadBuffer.begin());

        std::vector<juce::uint8> out (FrameCodec::outFrameSize + 64, untouched);
        juce::uint16 outLength = 12345;
        const bool built = FrameCodec::encodeFrame (payloadBuffer.data(), payloadCapacity, (juce::uint16) payload.size(),
                                                    out.data(), capacity, outLength);

        FUZZ_CHECK (std::equal (payload.begin(), payload.end(), payloadBuffer.begin()), "the encoder changed the payload");

        for (size_t i = std::max (payloadCapacity, payload.size()); i < payloadBuffer.size(); ++i)
            FUZZ_CHECK (payloadBuffer[i] == untouched, "the encoder wrote past the payload's capacity");

        const auto expected = testsupport::wireFrame (payload);
        const auto needed = expected.size() + 1;

        for (size_t i = std::min (capacity, out.size()); i < out.size(); ++i)
            FUZZ_CHECK (out[i] == untouched, "the encoder wrote past its capacity");

        if (payload.empty() || payload.size() + 2 > payloadCapacity || needed > capacity)
        {
            FUZZ_CHECK (! built && outLength == 0, "a frame was built that does not fit, or of nothing");
            return {};
        }

        FUZZ_CHECK (built && outLength == needed, "a frame that fits was not built, or has the wrong length");
        FUZZ_CHECK (out[0] == 0, "a frame without report ID 0");
        FUZZ_CHECK (std::equal (expected.begin(), expected.end(), out.begin() + 1),
                    "the frame is not SOH, the payload and its CRC escaped, and EOT");
        return expected;
    }

    void roundTrip (const uint8_t* data, size_t size)
    {
        FuzzInput input (data, size);
        const auto capacityChoice = input.next();
        size_t count = 0;
        const auto* bytes = input.take (250, count);
        const std::vector<juce::uint8> payload (bytes, bytes + count);

        // One output report, or any other length; room for the payload and its CRC as the
        // session has it, just that, or a byte short.
        const size_t capacity = (capacityChoice & 1) != 0 ? 65 : (size_t) capacityChoice * 4;
        const auto payloadRoom = (capacityChoice >> 6) & 3;
        const size_t payloadCapacity = payloadRoom < 2    ? FrameCodec::payloadScratchSize
                                     : payloadRoom == 2   ? payload.size() + 2
                                                          : payload.size() + 1;
        auto frame = encodeAndCheck (payload, payloadCapacity, capacity);

        if (frame.empty())
            return;

        // As the unit sends it: the frame and the zero padding of its last input report.
        frame.resize (frame.size() + 64 - frame.size() % 64, 0);

        ReceiveSide side;
        std::vector<std::vector<juce::uint8>> frames;
        size_t cutIndex = 0;

        for (size_t position = 0; position < frame.size();)
        {
            const size_t cut = 1 + (size_t) ((size > 0 ? data[cutIndex++ % size] : 0) % FrameCodec::maxChunkLength);
            const auto length = std::min (cut, frame.size() - position);
            const std::vector<juce::uint8> chunk (frame.begin() + (long) position, frame.begin() + (long) (position + length));

            side.feed (chunk.data(), (juce::uint16) length);
            position += length;

            if (side.hasFrame())
                frames.push_back (side.takeFrame());
        }

        FUZZ_CHECK (frames.size() == 1 && frames[0] == payload, "an encoded frame did not come back whole and alone");
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // The CRC, against its definition.
    FUZZ_CHECK (FrameCodec::frameCrc (data, size) == referenceCrc (data, size), "frameCrc differs from CRC-16/XMODEM");

    feedArbitraryChunks (data, size);
    roundTrip (data, size);
    return 0;
}
