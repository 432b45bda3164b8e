/*
 * Reassembles output reports into frames, checks each frame and plays a scripted answer to it as
 * readable chunks. writeReport collects reports until an unescaped EOT, undoes the escapes, checks
 * the content and takes one script step; receive then updates which lines were delivered, and
 * answerTo builds the chunks. These go to pending, which read empties from the front, or to held,
 * from which the release calls move them to pending in order. nextStep must run before receive,
 * whose checks depend on the report flags it sets. Once unplugged is set it stays set.
 */
#include "FuzzUnit.h"
#include "FuzzCheck.h"
#include "ReferenceCrc.h"

#include <algorithm>
#include <utility>

namespace
{
    constexpr juce::uint8 soh = 0x01, eot = 0x04, dle = 0x10;
    // Counts the bytes after the report ID, so a full write is 65 bytes long.
    constexpr size_t reportSize = 64;
}

// delivered takes its size from the member image, not from the parameter, which has been moved
// from by then. This relies on image being declared before delivered in the class.
FuzzUnit::FuzzUnit (juce::uint8 versionMajor, juce::uint8 versionMinor, Image imageToExpect, std::vector<Step> steps)
    : major (versionMajor),
      minor (versionMinor),
      image (std::move (imageToExpect)),
      script (steps.begin(), steps.end()),
      delivered (image.lines.size(), false)
{
}

// holdsImage is worked out on a copy at each call; the stored report keeps it false. For a good
// image without lines it is true, as no undelivered line is found.
FuzzUnit::Report FuzzUnit::getReport() const
{
    auto copy = report;
    copy.holdsImage = image.good && ! gapSeen && std::find (delivered.begin(), delivered.end(), false) == delivered.end();
    return copy;
}

FuzzUnit::Chunk FuzzUnit::read()
{
    FUZZ_CHECK (hasReadable(), "the harness read with nothing to read");

    // Nothing is consumed here, so every read after the unplug fails, however often it is
    // repeated.
    if (unplugged)
        return { {}, true };

    auto chunk = std::move (pending.front());
    pending.pop_front();
    return chunk;
}

void FuzzUnit::releaseHeldAnswers (Hold which)
{
    // A jump of the clock brings two calls, but only the first counts down. With jumps at 1, both
    // kinds of hold reach 0 in the untilDeadline call; a pastDeadline answer at the front still
    // stays until the second call because its hold does not match. An answer stuck behind another
    // may go below 0, hence the test for <= 0.
    if (which == Hold::untilDeadline)
        for (auto& h : held)
            --h.jumpsLeft;

    // In order: nothing passes an answer still held.
    while (! held.empty() && held.front().jumpsLeft <= 0 && held.front().hold == which)
    {
        pending.push_back (std::move (held.front().chunk));
        held.pop_front();
    }
}

void FuzzUnit::releaseAllHeldAnswers()
{
    for (auto& h : held)
        pending.push_back (std::move (h.chunk));

    held.clear();
}

//==============================================================================
int FuzzUnit::writeReport (const juce::uint8* data, size_t length)
{
    ++report.writes;

    // Each write is one output report: report ID 0 and at most 64 bytes. A frame longer than
    // that comes as consecutive whole reports, the last one ending with the frame's EOT.
    FUZZ_CHECK (length >= 2 && length <= 1 + reportSize, "a write that is empty or longer than one report");
    FUZZ_CHECK (data[0] == 0, "a report without report ID 0");

    // Writes after the unplug are still counted and checked for length and report ID, but their
    // frames are not looked at.
    if (unplugged)
    {
        partialFrame.clear();
        return -1;
    }

    if (partialFrame.empty())
        FUZZ_CHECK (data[1] == soh, "a frame that does not start with SOH");

    partialFrame.insert (partialFrame.end(), data + 1, data + length);

    const auto end = findFrameEnd (partialFrame);

    // No EOT yet, so more reports must follow and this one must be full. A 70-byte frame comes as
    // writes of 65 and 7 bytes: after the first, end is 64, the size so far; after the second it
    // is 69, the index of the EOT.
    if (end == partialFrame.size())
    {
        FUZZ_CHECK (length == 1 + reportSize, "a short report before the end of a frame");
        return (int) length;
    }

    FUZZ_CHECK (end + 1 == partialFrame.size(), "bytes after a frame's EOT");

    Bytes frame;
    std::swap (frame, partialFrame);
    Bytes content;

    for (size_t i = 1; i + 1 < frame.size(); ++i)
    {
        auto b = frame[i];
        FUZZ_CHECK (b != soh, "an unescaped SOH in a frame");

        // The byte after a DLE is taken as it is, even if it is SOH. Reading it stays in range,
        // because the closing EOT is known to be unescaped.
        if (b == dle)
            b = frame[++i];

        content.push_back (b);
    }

    // The least is one command byte and two CRC bytes, low byte first: a CRC of 0x1234 ends the
    // content as 34 12.
    FUZZ_CHECK (content.size() >= 3, "a frame without a payload");
    const auto crc = referenceCrc (content.data(), content.size() - 2);
    FUZZ_CHECK (content[content.size() - 2] == (crc & 0xff) && content.back() == (crc >> 8), "a frame with a bad CRC");
    content.resize (content.size() - 2);

    const auto code = content[0];
    FUZZ_CHECK (code == 1 || code == 2 || code == 3 || code == 5, "a command the session never sends");
    FUZZ_CHECK (code == 3 || content.size() == 1, "a command other than program with a payload");

    // Written, whether or not the unit is still there to take it.
    if (code == 5)
        ++report.startsWritten;

    // A step is used up per whole frame, not per report.
    const auto step = nextStep();

    if (step.answer == Answer::unplug)
    {
        unplugged = true;
        partialFrame.clear();
        pending.clear();
        held.clear();
        return -1;
    }

    // The host sees a successful write, but neither the delivered lines nor the answer queues
    // change.
    if (step.lost)
        return (int) length;

    receive (content);

    for (auto& chunk : answerTo (content, step))
    {
        // The unit answers in order: behind a held answer, every later one waits too.
        if (step.hold != Hold::none)
            held.push_back ({ std::move (chunk), step.hold, step.jumps });
        else if (! held.empty())
            held.push_back ({ std::move (chunk), held.back().hold, 0 });
        else
            pending.push_back (std::move (chunk));
    }

    return (int) length;
}

size_t FuzzUnit::findFrameEnd (const Bytes& frameBytes)
{
    for (size_t i = 1; i < frameBytes.size(); ++i)
    {
        // Skips the escaped byte too. If a DLE ends the bytes so far, the index passes the end and
        // the frame counts as unfinished; the next write scans it again from its start.
        if (frameBytes[i] == dle)
            ++i;
        else if (frameBytes[i] == eot)
            return i;
    }

    return frameBytes.size();
}

//==============================================================================
FuzzUnit::Step FuzzUnit::nextStep()
{
    // Past the end of the script every command gets a proper answer without delay.
    if (script.empty())
        return {};

    auto step = std::move (script.front());
    script.pop_front();

    // An answer held past more than one time-out may come after the command's last attempt.
    if (step.answer != Answer::proper || step.lost || (step.hold != Hold::none && step.jumps > 1))
        report.onlyProperAnswers = false;

    // Answers twice, or answers it was never asked for: no host can tell those from the
    // answers it awaits without a sequence number.
    if (! step.lost && (step.answer == Answer::twice || step.answer == Answer::framed
                        || step.answer == Answer::extra || step.answer == Answer::raw))
        report.answersInOrder = false;

    return step;
}

void FuzzUnit::receive (const Bytes& payload)
{
    switch (payload[0])
    {
        case 2:
            ++report.erases;
            FUZZ_CHECK (image.good, "an image that fails the check saw an erase");
            delivered.assign (delivered.size(), false);
            gapSeen = false;
            nextLine = lastCommandLine = 0;
            break;

        case 3:
            ++report.programs;
            checkProgramPayload (Bytes (payload.begin() + 1, payload.end()));
            break;

        case 5:
            ++report.starts;
            FUZZ_CHECK (image.good, "the unit was started after a bad image");
            FUZZ_CHECK (! report.answersInOrder || std::find (delivered.begin(), delivered.end(), false) == delivered.end(),
                        "the unit was started without every line of the image since its last erase");
            break;

        default:
            break;
    }
}

void FuzzUnit::checkProgramPayload (const Bytes& records)
{
    // The next lines in order, the first line again (programming starts over after an
    // erase answer), or the previous command again (a re-send); never anything else.
    auto carriedAt = [&] (size_t first) -> size_t
    {
        if (first >= image.lines.size() || ! image.lines[first].has_value())
            return 0;

        Bytes expected (*image.lines[first]);
        size_t count = 1;

        // A command carries two lines, and one only when it starts at the image's last line: five
        // lines go out from 0, 2 and 4.
        if (first + 1 < image.lines.size())
        {
            if (! image.lines[first + 1].has_value())
                return 0;

            expected.insert (expected.end(), image.lines[first + 1]->begin(), image.lines[first + 1]->end());
            count = 2;
        }

        return expected == records ? count : 0;
    };

    for (auto first : { nextLine, (size_t) 0, lastCommandLine })
    {
        if (const auto count = carriedAt (first))
        {
            for (size_t i = first; i < first + count; ++i)
                delivered[i] = true;

            lastCommandLine = first;
            nextLine = first + count;
            return;
        }
    }

    // A host that takes an answer for another command's can skip lines; only a unit that
    // answers out of turn can make it.
    FUZZ_CHECK (! report.answersInOrder, "a program command that does not carry the image's next lines");
    // The position stays put, and the mark lasts until the next erase, so holdsImage is false
    // until then.
    gapSeen = true;
}

std::vector<FuzzUnit::Chunk> FuzzUnit::answerTo (const Bytes& payload, const Step& step) const
{
    Bytes proper { payload[0] };

    if (payload[0] == 1)
        proper = { 1, major, minor };

    // A starting unit leaves its bootloader without an answer.
    const bool answers = payload[0] != 5;
    std::vector<Chunk> chunks;

    // Queued ahead of the answer, so the host meets the failure first and can still read the
    // answer afterwards.
    if (step.answer == Answer::failedRead)
        chunks.push_back ({ {}, true });

    switch (step.answer)
    {
        case Answer::proper:
        case Answer::failedRead:
        case Answer::extra:
            if (answers)
                appendFrame (chunks, proper, false);
            break;

        case Answer::twice:
            appendFrame (chunks, proper, false);
            appendFrame (chunks, proper, false);
            break;

        case Answer::badCrc:    appendFrame (chunks, proper, true); break;
        case Answer::framed:    appendFrame (chunks, step.bytes, false); break;
        case Answer::raw:       chunks.push_back ({ step.bytes, false }); break;
        case Answer::none:
        case Answer::unplug:
        case Answer::kinds:     break;
    }

    // Not subject to the answers flag, so these bytes follow even a start command.
    if (step.answer == Answer::extra)
        appendFrame (chunks, step.bytes, false);

    return chunks;
}

void FuzzUnit::appendFrame (std::vector<Chunk>& chunks, const Bytes& payload, bool spoilCrc)
{
    if (payload.empty())
        return;

    auto content = payload;
    const auto crc = referenceCrc (payload.data(), payload.size());
    // The XOR changes the low byte whatever its value, so a spoiled CRC never matches by chance.
    content.push_back ((juce::uint8) ((crc & 0xff) ^ (spoilCrc ? 0x5a : 0)));
    content.push_back ((juce::uint8) (crc >> 8));

    Bytes frame { soh };

    // The CRC bytes are escaped as well, since either may equal a framing byte.
    for (auto b : content)
    {
        if (b == soh || b == eot || b == dle)
            frame.push_back (dle);

        frame.push_back (b);
    }

    frame.push_back (eot);

    // As the unit sends it: 64-byte input reports, the last one padded with zeros.
    for (size_t start = 0; start < frame.size(); start += reportSize)
    {
        Bytes inputReport (frame.begin() + (long) start, frame.begin() + (long) std::min (frame.size(), start + reportSize));
        // A 70-byte frame gives two reports, the second with 6 frame bytes and 58 zeros.
        inputReport.resize (reportSize, 0);
        chunks.push_back ({ std::move (inputReport), false });
    }
}
