/*
 * Decodes a byte stream, report by report, into checked frames. The members carry an unfinished
 * frame from one addReport call to the next, even a pending escape, so reports must be fed in
 * order.
 */
#include "UnitFrameAssembler.h"

#include "UnitFrameCodec.h"

namespace simunit
{

std::vector<UnitFrameAssembler::Frame> UnitFrameAssembler::addReport (const uint8_t* report, size_t size)
{
    std::vector<Frame> frames;

    // Counts this report for a frame carried over; one that starts here sets the count to 1
    // itself. A frame begun in one report and ended in the next thus gets 2.
    if (insideFrame)
        ++reports;

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = report[i];

        if (! insideFrame)
        {
            if (byte == UnitFrameCodec::soh)
            {
                insideFrame = true;
                escapePending = false;
                content.clear();
                reports = 1;
            }

            continue;
        }

        // Must come before the control byte tests: after DLE, an EOT is stored as data and does
        // not end the frame.
        if (escapePending)
        {
            content.push_back (byte);
            escapePending = false;
        }
        else if (byte == UnitFrameCodec::dle)
        {
            escapePending = true;
        }
        else if (byte == UnitFrameCodec::soh)
        {
            // insideFrame stays true, because this SOH already opens the next frame.
            frames.push_back ({ Result::malformed, {}, reports });
            content.clear();
            reports = 1;
        }
        else if (byte == UnitFrameCodec::eot)
        {
            Frame frame;
            frame.reports = reports;

            // One payload byte plus two CRC bytes is the minimum; anything shorter keeps the
            // default result, malformed.
            if (content.size() >= 3)
            {
                frame.payload.assign (content.begin(), content.end() - 2);
                const auto received = (uint16_t) (content[content.size() - 2] | (content.back() << 8));
                frame.result = UnitFrameCodec::crc (frame.payload.data(), frame.payload.size()) == received
                                   ? Result::ok
                                   : Result::badCrc;
            }

            frames.push_back (std::move (frame));
            insideFrame = false;
            content.clear();
        }
        else
        {
            content.push_back (byte);
        }
    }

    return frames;
}

void UnitFrameAssembler::clear()
{
    insideFrame = false;
    escapePending = false;
    content.clear();
    reports = 0;
}

} // namespace simunit
