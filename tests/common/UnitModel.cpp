/*
 * Plays a bootloader to a host: it joins output reports into frames, checks them against the rules
 * and queues the answers its behaviour picks. writeReport drives this: nextStep picks the step,
 * receive updates what the unit holds, and answerTo builds the chunks, which wait in `readable`
 * or, if held back, in `held`. The release methods move held chunks over, and read takes them from
 * the front. receive and checkProgramPayload keep the record of lines delivered since the last
 * erase, from which getReport judges whether the image is complete.
 */
#include "UnitModel.h"
#include "ReferenceFrames.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace
{
    using testsupport::frameDle;
    using testsupport::frameEot;
    using testsupport::frameSoh;

    constexpr size_t reportSize = 64;
    constexpr uint8_t identify = 1, erase = 2, program = 3, startApplication = 5;
}

UnitModel::Behaviour UnitModel::scripted (std::vector<Step> steps)
{
    // The closure owns the steps. Command 1 takes steps[0]; with two steps, command 3 gets a
    // default Step.
    return [steps = std::move (steps)] (int command, uint8_t)
    {
        return (size_t) command <= steps.size() ? steps[(size_t) command - 1] : Step {};
    };
}

// `delivered` takes its size from the member `image`, which is declared earlier and so already
// set; imageToExpect has been moved from by then.
UnitModel::UnitModel (Image imageToExpect, Behaviour behaviourToFollow, uint8_t versionMajor, uint8_t versionMinor)
    : image (std::move (imageToExpect)),
      behaviour (std::move (behaviourToFollow)),
      major (versionMajor),
      minor (versionMinor),
      delivered (image.lines.size(), false)
{
}

UnitModel::Report UnitModel::getReport() const
{
    auto copy = report;
    // Worked out on the copy at each call; the stored report never has it set.
    copy.holdsImage = image.good && ! gapSeen && std::find (delivered.begin(), delivered.end(), false) == delivered.end();
    return copy;
}

void UnitModel::breakRule (const char* rule)
{
    if (brokenRules++ == 0)
        firstBrokenRule = rule;
}

//==============================================================================
std::optional<UnitModel::TimeMs> UnitModel::readableFrom() const
{
    // Must come before the look at the queue: unplugging empties both queues, so a unit that is
    // gone would otherwise look like one with nothing due.
    if (unplugged)
        return std::numeric_limits<TimeMs>::lowest();

    if (readable.empty())
        return std::nullopt;

    // The front is the earliest, since writeReport gives no chunk a time before that of the chunk
    // ahead of it.
    return readable.front().dueAt;
}

UnitModel::Chunk UnitModel::read()
{
    if (unplugged)
        return { {}, true };

    if (readable.empty())
    {
        breakRule ("a read with nothing to read");
        return { {}, true };
    }

    auto chunk = std::move (readable.front().chunk);
    readable.pop_front();
    return chunk;
}

void UnitModel::releaseHeldAnswers (Hold which)
{
    // Jumps are counted in this pass only, so the two calls for one clock jump take off one, not
    // two. An answer held pastDeadline for 2 jumps goes to 1 at the first jump and to 0 at the
    // second, where this pass leaves it and the pastDeadline pass lets it go.
    if (which == Hold::untilDeadline)
        for (auto& h : held)
            --h.jumpsLeft;

    // In order: nothing passes an answer still held.
    while (! held.empty() && held.front().jumpsLeft <= 0 && held.front().hold == which)
    {
        readable.push_back (std::move (held.front()));
        held.pop_front();
    }
}

void UnitModel::releaseAllHeldAnswers()
{
    for (auto& h : held)
        readable.push_back (std::move (h));

    held.clear();
}

//==============================================================================
int UnitModel::writeReport (const uint8_t* data, size_t length, TimeMs now)
{
    ++report.writes;

    // Each write is one output report: report ID 0 and at most 64 bytes. A frame longer than
    // that comes as consecutive whole reports, the last one ending with the frame's EOT.
    if (length < 2 || length > 1 + reportSize || data[0] != 0)
    {
        breakRule ("a write that is empty, longer than one report, or without report ID 0");
        return -1;
    }

    if (unplugged)
    {
        partialFrame.clear();
        return -1;
    }

    if (awaitingSoh)
    {
        // Dropped reports still return their length: the write itself worked.
        if (data[1] != frameSoh)
            return (int) length;

        awaitingSoh = false;
    }

    if (partialFrame.empty() && data[1] != frameSoh)
    {
        breakRule ("a frame that does not start with SOH");
        return (int) length;
    }

    partialFrame.insert (partialFrame.end(), data + 1, data + length);

    const auto end = findFrameEnd (partialFrame);

    if (end == partialFrame.size())
    {
        // Only the last report of a frame may be short. A frame of 70 bytes comes as writes of 65
        // and 7 bytes, report ID included.
        if (length != 1 + reportSize)
            breakRule ("a short report before the end of a frame");

        return (int) length;
    }

    Bytes frame;
    // Taken out before the checks below, so the next frame starts from an empty buffer whichever
    // of them returns early.
    std::swap (frame, partialFrame);

    if (end + 1 != frame.size())
    {
        breakRule ("bytes after a frame's EOT");
        return (int) length;
    }

    Bytes content;

    // Skips the SOH in front and the EOT at the back. A DLE right before that EOT cannot occur, as
    // findFrameEnd would have passed over the EOT as escaped, so the step to the byte after a DLE
    // stays inside the content.
    for (size_t i = 1; i + 1 < frame.size(); ++i)
    {
        auto b = frame[i];

        if (b == frameSoh)
        {
            breakRule ("an unescaped SOH in a frame");
            return (int) length;
        }

        if (b == frameDle)
            b = frame[++i];

        content.push_back (b);
    }

    // One payload byte and two CRC bytes are the least a frame can hold.
    if (content.size() < 3)
    {
        breakRule ("a frame without a payload");
        return (int) length;
    }

    const auto crc = testsupport::referenceCrc (content.data(), content.size() - 2);

    if (content[content.size() - 2] != (crc & 0xff) || content.back() != (crc >> 8))
    {
        breakRule ("a frame with a bad CRC");
        return (int) length;
    }

    content.resize (content.size() - 2);
    const auto code = content[0];

    if (code != identify && code != erase && code != program && code != startApplication)
    {
        breakRule ("a command the host never sends");
        return (int) length;
    }

    if (code != program && content.size() != 1)
    {
        breakRule ("a command other than program with a payload");
        return (int) length;
    }

    // Written, whether or not the unit is still there to take it.
    if (code == startApplication)
        ++report.startsWritten;

    // Asked for only after the checks above, so a malformed frame uses up no step of a script.
    const auto step = nextStep (code);

    if (step.answer == Answer::unplug)
    {
        // Answers already queued go too, even those that are due.
        unplugged = true;
        readable.clear();
        held.clear();
        return -1;
    }

    // Comes before the start check, so a command lost after the start breaks no rule and is not
    // counted as one the unit got.
    if (step.lost)
        return (int) length;

    // A started unit runs its firmware: it takes no more commands.
    if (report.starts > 0)
    {
        ++report.commandsAfterStart;
        breakRule ("a command after the start");
        return (int) length;
    }

    receive (content);

    // An answer due at 150 makes one to a later command at 110, with no delay, due at 150 as well.
    // Held answers stand behind the readable ones, so the last held one is asked first.
    const auto earliest = std::max (now + step.delayMs, ! held.empty()       ? held.back().dueAt
                                                        : ! readable.empty() ? readable.back().dueAt
                                                                             : now);

    // A chunk with no hold of its own that queues behind a held one takes over that one's hold
    // with no jumps left, so it leaves right after it in the same release.
    for (auto& chunk : answerTo (content, step))
    {
        // The unit answers in order: behind a held answer, every later one waits too.
        if (step.hold != Hold::none)
            held.push_back ({ std::move (chunk), earliest, step.hold, step.jumps });
        else if (! held.empty())
            held.push_back ({ std::move (chunk), earliest, held.back().hold, 0 });
        else
            readable.push_back ({ std::move (chunk), earliest, Hold::none, 0 });
    }

    return (int) length;
}

void UnitModel::reportLost()
{
    partialFrame.clear();
    awaitingSoh = true;
}

// Starts after the SOH and jumps over the byte behind each DLE, so 10 04 does not end a frame. The
// caller passes all the bytes gathered so far each time, so a DLE at the end of one report still
// covers the first byte of the next.
size_t UnitModel::findFrameEnd (const Bytes& frameBytes)
{
    for (size_t i = 1; i < frameBytes.size(); ++i)
    {
        if (frameBytes[i] == frameDle)
            ++i;
        else if (frameBytes[i] == frameEot)
            return i;
    }

    return frameBytes.size();
}

//==============================================================================
UnitModel::Step UnitModel::nextStep (uint8_t code)
{
    ++commands;
    const auto step = behaviour ? behaviour (commands, code) : Step {};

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

void UnitModel::receive (const Bytes& payload)
{
    switch (payload[0])
    {
        case erase:
            ++report.erases;

            if (! image.good)
                breakRule ("an image that fails the check saw an erase");

            // The gap is forgotten along with the lines, so a host that erases and programs
            // everything again can still end up with the whole image.
            delivered.assign (delivered.size(), false);
            flash.clear();
            gapSeen = false;
            nextLine = lastCommandLine = 0;
            break;

        case program:
            ++report.programs;
            // The records are stored below whatever this check finds. A count byte of 16 takes 21
            // bytes to the next record, and a re-sent record adds nothing, since the flash is a
            // set.
            checkProgramPayload (Bytes (payload.begin() + 1, payload.end()));

            // One or two whole records: count, offset, type, data, checksum.
            for (size_t at = 1; at < payload.size(); at += (size_t) payload[at] + 5)
                flash.insert (Bytes (payload.begin() + (long) at, payload.begin() + (long) std::min (payload.size(), at + payload[at] + 5)));

            break;

        case startApplication:
            // From here on writeReport turns away each command that reaches the unit before it
            // gets to receive.
            ++report.starts;

            if (! image.good)
                breakRule ("the unit was started after a bad image");

            if (report.answersInOrder && std::find (delivered.begin(), delivered.end(), false) != delivered.end())
                breakRule ("the unit was started without every line of the image since its last erase");

            break;

        default:
            break;
    }
}

void UnitModel::checkProgramPayload (const Bytes& records)
{
    // The next lines in order, the first line again (programming starts over after an
    // erase answer), or the previous command again (a re-send); never anything else.
    auto carriedAt = [&] (size_t first) -> size_t
    {
        // 0 stands for no match, which also covers an index past the last line and a line that is
        // no record.
        if (first >= image.lines.size() || ! image.lines[first].has_value())
            return 0;

        Bytes expected (*image.lines[first]);
        size_t count = 1;

        // A command carries two lines, except for an odd one at the end: five lines go as 0 and 1,
        // 2 and 3, then 4.
        if (first + 1 < image.lines.size())
        {
            if (! image.lines[first + 1].has_value())
                return 0;

            expected.insert (expected.end(), image.lines[first + 1]->begin(), image.lines[first + 1]->end());
            count = 2;
        }

        return expected == records ? count : 0;
    };

    // With nextLine 4 and lastCommandLine 2, the tries are at 4, 0 and 2. A match at 2 puts
    // nextLine back to 4, so a re-send does not lose the place. Going forward is tried first,
    // which decides between lines with equal bytes.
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
    if (report.answersInOrder)
        breakRule ("a program command that does not carry the image's next lines");

    // Set even when no rule is recorded, and it keeps holdsImage false until the next erase.
    gapSeen = true;
}

std::vector<UnitModel::Chunk> UnitModel::answerTo (const Bytes& payload, const Step& step) const
{
    // An answer repeats the command code; identify adds the version to it.
    Bytes proper { payload[0] };

    if (payload[0] == identify)
        proper = { identify, major, minor };

    // A starting unit leaves its bootloader without an answer.
    const bool answers = payload[0] != startApplication;
    std::vector<Chunk> chunks;

    // Goes in ahead of the proper answer, so the failing read comes first.
    if (step.answer == Answer::failedRead)
        chunks.push_back ({ {}, true });

    // A start command suppresses only the proper answer: framed and raw bytes, and the added frame
    // of extra, are still sent.
    switch (step.answer)
    {
        case Answer::proper:
        case Answer::failedRead:
        case Answer::extra:
            if (answers)
                appendFrame (chunks, proper, false);
            break;

        case Answer::twice:
            if (answers)
            {
                appendFrame (chunks, proper, false);
                appendFrame (chunks, proper, false);
            }
            break;

        case Answer::badCrc:    if (answers) appendFrame (chunks, proper, true); break;
        case Answer::framed:    appendFrame (chunks, step.bytes, false); break;
        case Answer::raw:       chunks.push_back ({ step.bytes, false }); break;
        case Answer::none:
        case Answer::unplug:
        case Answer::kinds:     break;
    }

    if (step.answer == Answer::extra)
        appendFrame (chunks, step.bytes, false);

    return chunks;
}

void UnitModel::appendFrame (std::vector<Chunk>& chunks, const Bytes& payload, bool spoilCrc)
{
    if (payload.empty())
        return;

    auto content = testsupport::frameContent (payload);

    // Flips bits in the low CRC byte, so the CRC cannot match by chance. Done before escaping, so
    // the frame stays well formed and only its CRC is wrong.
    if (spoilCrc)
        content[content.size() - 2] ^= 0x5a;

    const auto frame = testsupport::escapedFrame (content);

    // As the unit sends it: 64-byte input reports, the last one padded with zeros.
    for (size_t start = 0; start < frame.size(); start += reportSize)
    {
        // A frame of 70 bytes gives two chunks, the second with 6 bytes of the frame and 58 zeros;
        // one of exactly 64 gives a single chunk without padding.
        Bytes inputReport (frame.begin() + (long) start, frame.begin() + (long) std::min (frame.size(), start + reportSize));
        inputReport.resize (reportSize, 0);
        chunks.push_back ({ std::move (inputReport), false });
    }
}
