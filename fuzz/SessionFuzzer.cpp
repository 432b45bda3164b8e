/*  The update's core, fed arbitrary answers by a unit that plays the fuzzer's script
    (the tests' UnitModel), with a small image of its own or one the fuzzer writes.

    Input:
      byte 0   the image. Below 128: one of the fixed ones below, or (the last choice) one
               made of the fuzzer's bytes: a length byte, then that many bytes, each mapped
               to a character that image text is made of. From 128 on: the fixed image
               (byte - 128) modulo their number, damaged: a byte for the damage and a byte
               for the line it strikes (see damage())
      byte 1   the bootloader version the unit reports (4.1, 5.1, 4.2, 6.1); 0xff: no unit
      byte 2   from 200 on: stop the update after (byte - 200) passes, unfinished, as a
               window closed mid-update does; from 100 to 199: every time the core is told
               the time, it is told twice; below 100, odd: the core keeps no log
      then     the answers, one step per command written: a kind byte and, for framed,
               extra and raw answers, a length byte and their bytes. The kind byte's low 7
               bits modulo 9 are the answer (UnitModel::Answer), and divided by 9 a variant.
               The top bit holds the answer back, and every later answer behind it, until
               the clock has jumped 1 + (variant / 2) % 3 times; the variant's parity says
               when it is read: even, just in time, before the session looks at the new
               time; odd, late, after it (the command has gone again, or the update failed).
               Without the top bit, a variant other than 0 loses the command on its way in

    The harness runs the link's own driver (UpdateDriver) on this thread, with a port to the
    unit and a clock of its own that moves only when a read waits or the driver pauses, so an
    input runs in microseconds and no time-out is waited out. The port lists the one unit
    (or none), and its claim and open succeed. A read takes the next chunk the unit has
    ready or, with nothing to read, jumps to the core's next deadline; what the driver does
    with listings, reads, failed reads, the time and the core's actions is the link's.
    Inputs written when the session had a timer keep their layout: "destroy before timer
    tick n" became the stop after n passes, and "every tick twice" the time told twice.

    Checked: every frame the core sends (the unit model's rules: a rule it records broken aborts);
    whenever the unit answered only commands it got, in order and at most once, a success
    means it holds exactly every line of the image since its last erase, with the start last;
    every status text is one of the core's; progress stays within 0 to 1; success
    only after startApplication was written and when the unit holds every line of a good
    image; every run with a unit ends, succeeded or failed, within a bound of passes and of
    virtual time (each scripted step may cost the longest command's attempts, 3 x 5000 ms,
    and identify's 30 x 200 ms on top); the core always waits for a deadline until it
    has ended, never one already past nor one further off than the longest time-out; the
    unit is claimed before it is opened, opened before it is read or written, and at the end
    or the stop the claim, the device and the wakefulness are all given back; once
    it has ended nothing is sent or listed and no status, progress or second end is
    reported, and every further event is absorbed; no log lines from a core that keeps
    none; with a unit that answers properly, a good image succeeds and a bad one or an
    unknown version fails; an image that fails the check before the erase (worked out here,
    apart from the core's checker) never sees an erase, whatever the unit answers, and its
    update fails; and without a unit, the update fails with nothing else reported, exactly
    when the wait for the unit runs out.
*/
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "FuzzTarget.h"
#include "HexRecords.h"
#include "ImageText.h"
#include "ReferenceFrames.h"
#include "UnitModel.h"
#include "UpdateCore.h"
#include "UpdateDriver.h"

#include <algorithm>
#include <optional>
#include <string>

namespace
{
    using testsupport::recordLine;

    const std::vector<std::string>& fixedImages()
    {
        static const std::vector<std::string> images = []
        {
            const auto ext = recordLine (4, 0, { 0x00, 0x00 });
            const auto data1 = recordLine (0, 0x0100, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 });
            const auto data2 = recordLine (0, 0x0110, { 0x01, 0x04, 0x10, 0xff }); // bytes that need escaping
            const auto data3 = recordLine (0, 0x0114, { 0xaa, 0x55 });
            const auto eof = recordLine (1, 0, {});
            const auto wide = recordLine (0, 0x0200, std::vector<juce::uint8> (28, 0x10));
            const auto widest = recordLine (0, 0x0400, std::vector<juce::uint8> (255, 0x10));

            return std::vector<std::string> {
                ext + data1 + data2 + data3 + eof,                              // odd number of lines
                ext + data1 + data2 + eof,                                      // even
                juce::String (ext + data1 + eof).toLowerCase().toStdString(),   // lower-case digits
                ext + data1 + recordLine (1, 0, {}, ""),                        // no line end at the end
                ext + data1 + "\r\n" + data2 + eof,                             // a blank line
                ext + data1 + data2 + "0000000001FF\r\n" + eof,                 // a line without a colon
                ext + data1 + data2 + ":0000zz01FF\r\n" + eof,                  // a pair that is no hex
                ext + data1 + wide + wide + eof,                                // frames over three reports
                ext + data1 + eof + "\r\n",                                     // a blank line at the end
                ext + ":\r\n" + eof,                                            // a colon alone
                "",                                                             // nothing
                ext + data1 + widest + widest + eof,                            // too long for the frame buffer
            };
        }();

        return images;
    }

    // The characters image text is made of, and some that it must not hold.
    constexpr char imageAlphabet[] = "::::0123456789ABCDEFabcdef\r\n\r\n\r\n g";

    // One fixed image damaged as a copy can be: kind picks the damage, at the line that
    // lineByte picks.
    std::string damage (const std::string& text, juce::uint8 kind, juce::uint8 lineByte)
    {
        std::vector<std::string> lines;

        for (const auto& line : ImageText::splitLines ((const juce::uint8*) text.data(), text.size()))
            lines.emplace_back (line.begin(), line.end());

        if (lines.empty())
            return text;

        const auto at = (size_t) lineByte % lines.size();
        auto& line = lines[at];
        const auto digit = line.size() > 1 ? 1 + (size_t) (lineByte / lines.size()) % (line.size() - 1) : 0;
        const auto eof = recordLine (1, 0, {}, "");

        switch (kind % 9)
        {
            case 0:  if (digit > 0) line[digit] = line[digit] == '0' ? '1' : '0'; break;   // a wrong checksum, or byte count
            case 1:  if (line.size() > 2) line[line.size() - 2] ^= 1; break;            // a wrong checksum
            case 2:  if (digit > 0) line.erase (digit, 1); break;                       // a digit lost
            case 3:  if (digit > 0) line[digit] = 'g'; break;                           // a character that is no hex
            case 4:  lines.insert (lines.begin() + (long) at, ""); break;               // a blank line
            case 5:  lines.insert (lines.begin() + (long) at, eof); break;              // an end-of-file record early
            case 6:  lines.pop_back(); break;                                           // the last line lost
            case 7:  line = line.substr (0, line.size() / 2); break;                    // a line cut short
            default: lines.insert (lines.begin() + (long) at, line); break;             // a line twice
        }

        std::string damaged;

        for (const auto& l : lines)
            damaged += l + "\r\n";

        return damaged;
    }

    // Whether a line is a whole record: an even number of digits, its byte count agreeing
    // with its length, and its checksum valid.
    bool isWholeRecord (const ImageText::Bytes& line, const std::optional<ImageText::Bytes>& record)
    {
        if (! record.has_value() || (line.size() - 1) % 2 != 0 || record->size() < 5 || (*record)[0] != record->size() - 5)
            return false;

        int sum = 0;

        for (auto b : *record)
            sum += b;

        return sum % 256 == 0;
    }

    // Which lines are records, and whether the image passes the check before the erase:
    // every line a whole record, the end-of-file record (type 01) on the last line and only
    // there, and every program command the core builds from them within the frame
    // buffer; independent of the reader, the checker and the core.
    UnitModel::Image expectedImage (const std::string& text)
    {
        UnitModel::Image image;
        const auto lines = ImageText::splitLines ((const juce::uint8*) text.data(), text.size());

        // A zero byte is no text: the reader ends a line there, the check refuses it.
        image.good = ! lines.empty() && text.find ('\0') == std::string::npos;

        for (size_t i = 0; i < lines.size(); ++i)
        {
            image.lines.push_back (ImageText::recordBytes (lines[i]));
            const auto& record = image.lines.back();
            const bool whole = isWholeRecord (lines[i], record);
            image.good = image.good && whole && ((*record)[3] == 1) == (i + 1 == lines.size());
        }

        for (size_t first = 0; first < image.lines.size() && image.good; first += 2)
        {
            std::vector<juce::uint8> payload { 3 };

            for (auto i = first; i < std::min (first + 2, image.lines.size()); ++i)
            {
                if (! image.lines[i].has_value())
                {
                    image.good = false;
                    break;
                }

                payload.insert (payload.end(), image.lines[i]->begin(), image.lines[i]->end());
            }

            // The frame buffer holds the report ID too.
            image.good = image.good && testsupport::wireFrame (payload).size() + 1 <= FrameCodec::outFrameSize;
        }

        return image;
    }

    bool isStatusTheSessionSets (const juce::String& text)
    {
        static const juce::StringArray fixed { "Device connected", "Checking device...", "Erasing...", "Programming...",
                                               "There was no response from device", "Not a valid hex file.",
                                               "Verification passed successfully" };

        if (fixed.contains (text))
            return true;

        if (! text.startsWith ("CRC: "))
            return false;

        const auto numbers = juce::StringArray::fromTokens (text.substring (5), ".", "");

        if (numbers.size() != 2)
            return false;

        for (auto& n : numbers)
            if (n.isEmpty() || n != juce::String (n.getIntValue()) || n.getIntValue() < -128 || n.getIntValue() > 127)
                return false;

        return true;
    }

    using TimeMs = UpdateTimeMs;

    // Far from 0, so that a time taken for a duration shows.
    constexpr TimeMs startTime = 1000000007;

    // The longest the core may ask to be left waiting for.
    constexpr TimeMs longestWaitMs = 5000;

    // What the harness saw of one run.
    struct Outcome
    {
        bool ended = false, succeeded = false;
        TimeMs endedAt = 0;
        int sends = 0, statuses = 0, progressReports = 0, jumps = 0;
    };

    // The port of the link's own driver, to the unit on the harness's clock, with the checks.
    class Harness : private UpdateDriver::Port
    {
    public:
        Harness (UpdateCore& coreToRun, UnitModel* unitToTalkTo, bool keepsLog, bool tellsTimeTwice)
            : core (coreToRun), unit (unitToTalkTo), logKept (keepsLog), timeToldTwice (tellsTimeTwice)
        {
        }

        void start() { driver.start(); }

        // One pass of the link's: a read, or a wait up to the deadline; then the time.
        void runPass()
        {
            const auto deadline = core.nextDeadline();
            FUZZ_CHECK (deadline != noDeadline, "the core waits for nothing, yet has not ended");
            FUZZ_CHECK (deadline > clock, "a deadline that has passed was not acted on");
            FUZZ_CHECK (deadline - clock <= longestWaitMs, "a deadline further off than the longest time-out");

            driver.runPass();

            if (timeToldTwice)
            {
                core.advanceTo (clock);
                driver.carryOutActions();
            }
        }

        // The window closed mid-update: the link stops the core.
        void stop()
        {
            driver.stop();
            FUZZ_CHECK (core.hasEnded(), "a stop that did not end the update");
        }

        // Every event once more after the end: each must be absorbed.
        void checkEndIsFinal()
        {
            if (unit != nullptr)
                unit->releaseAllHeldAnswers();

            clock += 60000;
            core.unitsListed ({ "another" }, clock);
            core.claimAnswered (true, clock);
            core.openAnswered (true, clock);
            core.frameWritten (clock);

            const juce::uint8 damagedAnswer[] = { FrameCodec::soh, 0x02, 0x00, 0x00, FrameCodec::eot };
            core.bytesReceived (damagedAnswer, sizeof (damagedAnswer), clock);
            core.unitGone ("unplugged", clock);
            core.devicesChanged (clock);
            core.advanceTo (clock);
            driver.carryOutActions();
            driver.runPass();
            driver.stop();

            FUZZ_CHECK (core.nextDeadline() == noDeadline, "a deadline after the end");
            FUZZ_CHECK (! claimHeld && ! deviceOpen && ! keptAwake, "something taken was not given back at the end");
        }

        UpdateCore& core;
        UnitModel* const unit;
        const bool logKept, timeToldTwice;

        TimeMs clock = startTime;
        Outcome outcome;

    private:
        TimeMs now() override { return clock; }
        bool reportsDeviceChanges() override { return false; }

        juce::StringArray listUnits() override
        {
            FUZZ_CHECK (! outcome.ended && ! core.hasEnded(), "a listing after the end");
            return unit != nullptr ? juce::StringArray ("fuzz-unit") : juce::StringArray();
        }

        bool claim (const juce::String& path) override
        {
            FUZZ_CHECK (unit != nullptr && path == "fuzz-unit" && ! claimHeld, "a claim of no unit, or a second claim");
            claimHeld = true;
            return true;
        }

        bool open (const juce::String& path) override
        {
            FUZZ_CHECK (claimHeld && path == "fuzz-unit" && ! deviceOpen, "an open without the claim, or a second open");
            deviceOpen = true;
            return true;
        }

        void keepAwake() override
        {
            FUZZ_CHECK (deviceOpen && ! keptAwake, "kept awake without the unit, or twice");
            keptAwake = true;
        }

        void release() override
        {
            claimHeld = deviceOpen = keptAwake = false;
        }

        int read (juce::uint8* buffer, size_t size, int waitMs) override
        {
            if (unit == nullptr || ! deviceOpen)
            {
                FUZZ_CHECK (false, "a read without an open unit");
                return -1;
            }

            // Answers held past the deadline come once the core has looked at the new time.
            if (waitMs > 0)
                releaseLateAnswers();

            if (unitHasReadable())
                return take (buffer, size);

            if (waitMs == 0)
                return 0;

            // Nothing to read: the read waits until the deadline.
            clock += waitMs;
            ++outcome.jumps;
            lateAnswersDue = true;
            unit->releaseHeldAnswers (UnitModel::Hold::untilDeadline);
            return unitHasReadable() ? take (buffer, size) : 0;
        }

        // The unit's answers are due at once: only holds keep them back.
        bool unitHasReadable() const
        {
            const auto from = unit->readableFrom();
            return from.has_value() && *from <= clock;
        }

        int take (juce::uint8* buffer, size_t size)
        {
            const auto chunk = unit->read();
            checkUnitRules();

            if (chunk.fails)
                return -1;

            const auto length = std::min (chunk.bytes.size(), size);
            std::copy (chunk.bytes.begin(), chunk.bytes.begin() + (long) length, buffer);
            return (int) length;
        }

        int write (const juce::uint8* report, size_t length) override
        {
            ++outcome.sends;
            FUZZ_CHECK (unit != nullptr && deviceOpen, "a frame sent without an open unit");
            FUZZ_CHECK (! outcome.ended, "a frame sent after the end");

            releaseLateAnswers();
            const auto written = unit->writeReport (report, length, clock);
            checkUnitRules();
            return written;
        }

        void checkUnitRules()
        {
            FUZZ_CHECK (unit->countBrokenRules() == 0, unit->getFirstBrokenRule().c_str());
        }

        void releaseLateAnswers()
        {
            if (lateAnswersDue && unit != nullptr)
                unit->releaseHeldAnswers (UnitModel::Hold::pastDeadline);

            lateAnswersDue = false;
        }

        void pause (int ms) override
        {
            // As the link while it looks for the unit, or after a failed read: only the time moves.
            clock += ms;
            ++outcome.jumps;
        }

        juce::String describeReadFailure() override { return "the unit is gone"; }

        void log (const juce::String& text) override
        {
            FUZZ_CHECK (logKept, "a log line from a core that keeps none");
            FUZZ_CHECK (text.isNotEmpty(), "an empty log line");
        }

        void report (const UpdateReport& updateReport) override
        {
            FUZZ_CHECK (! outcome.ended, "more than a log line after the end");

            if (const auto* status = std::get_if<StatusText> (&updateReport))
            {
                FUZZ_CHECK (isStatusTheSessionSets (status->text), "a status text the core does not have");
                ++outcome.statuses;
            }
            else if (const auto* progress = std::get_if<ProgressMade> (&updateReport))
            {
                FUZZ_CHECK (progress->fraction >= 0.0 && progress->fraction <= 1.0, "progress outside 0 to 1");
                ++outcome.progressReports;
            }
            else if (const auto* identified = std::get_if<UnitIdentified> (&updateReport))
            {
                FUZZ_CHECK (identified->firmware.data != nullptr, "a unit identified without firmware");
            }
            else
            {
                end (std::holds_alternative<UpdateSucceeded> (updateReport));
            }
        }

        void end (bool succeeded)
        {
            outcome.ended = true;
            outcome.succeeded = succeeded;
            outcome.endedAt = clock;

            FUZZ_CHECK (core.hasEnded() && (core.getPhase() == UpdateCore::Phase::succeeded) == succeeded,
                        "the end reported is not the core's phase");

            if (succeeded)
            {
                FUZZ_CHECK (unit != nullptr, "succeeded without a unit");
                const auto report = unit->getReport();
                FUZZ_CHECK (report.startsWritten >= 1, "succeeded before startApplication was written");
                FUZZ_CHECK (report.holdsImage || ! report.answersInOrder,
                            "succeeded, but the unit does not hold every line of a good image");
            }
        }

        UpdateDriver driver { core, *this };
        bool lateAnswersDue = false;
        bool claimHeld = false, deviceOpen = false, keptAwake = false;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzInput input (data, size);

    const auto& fixed = fixedImages();
    const auto imageByte = input.next();
    const auto imageChoice = (size_t) (imageByte % (fixed.size() + 1));
    const auto versionChoice = input.next();
    const auto driveChoice = input.next();

    std::string imageText;

    if (imageByte >= 128)
    {
        const auto kind = input.next();
        const auto line = input.next();
        imageText = damage (fixed[(size_t) (imageByte - 128) % fixed.size()], kind, line);
    }
    else if (imageChoice < fixed.size())
    {
        imageText = fixed[imageChoice];
    }
    else
    {
        const auto length = input.next();

        for (int i = 0; i < length; ++i)
            imageText += imageAlphabet[input.next() % (sizeof (imageAlphabet) - 1)];
    }

    const bool present = versionChoice != 0xff;
    static constexpr juce::uint8 versions[4][2] = { { 4, 1 }, { 5, 1 }, { 4, 2 }, { 6, 1 } };
    const auto* version = versions[versionChoice % 4];
    const bool supported = versionChoice % 4 < 2;
    const int stopAfterPasses = driveChoice >= 200 ? driveChoice - 200 : -1;
    const bool timeToldTwice = driveChoice >= 100 && driveChoice < 200;
    const bool keepsLog = driveChoice >= 100 || driveChoice % 2 == 0;

    std::vector<UnitModel::Step> script;

    while (! input.isEmpty())
    {
        const auto kind = input.next();
        UnitModel::Step step;
        const auto answerKinds = (int) UnitModel::Answer::kinds;
        step.answer = (UnitModel::Answer) ((kind & 0x7f) % answerKinds);
        const auto variant = (kind & 0x7f) / answerKinds;

        if ((kind & 0x80) != 0)
        {
            step.hold = variant % 2 == 0 ? UnitModel::Hold::untilDeadline : UnitModel::Hold::pastDeadline;
            step.jumps = 1 + (variant / 2) % 3;
        }
        else
        {
            step.lost = variant != 0;
        }

        if (step.answer == UnitModel::Answer::framed || step.answer == UnitModel::Answer::extra || step.answer == UnitModel::Answer::raw)
        {
            size_t count = 0;
            const auto* bytes = input.take ((size_t) (input.next() % (step.answer == UnitModel::Answer::raw ? 128 : 48)), count);
            step.bytes.assign (bytes, bytes + count);
        }

        script.push_back (std::move (step));
    }

    const auto image = expectedImage (imageText);
    const auto steps = (TimeMs) script.size();
    const auto lines = (TimeMs) image.lines.size();

    std::optional<UnitModel> unit;

    if (present)
        unit.emplace (image, UnitModel::scripted (std::move (script)), version[0], version[1]);

    UpdateCore core ([&] (juce::uint8 major, juce::uint8 minor)
                     {
                         const bool known = (major == 4 && minor == 1) || (major == 5 && minor == 1);
                         return known ? FirmwareImage { imageText.data(), imageText.size(), "fuzz" } : FirmwareImage {};
                     },
                     { 0x04d8, 0xf045 },
                     keepsLog);

    Harness harness (core, unit.has_value() ? &*unit : nullptr, keepsLog, timeToldTwice);
    harness.start();

    // Each scripted step can cost one command all its attempts, and spoil one more answer;
    // a repeated erase or identify answer starts the image again. Past the script every
    // answer is proper, and the image is programmed once more at most per step.
    const auto maximumPasses = 64 + 16 * (steps + 1) * (lines + 8);
    const auto maximumTimeMs = (TimeMs) UnitSearch::unitWaitMs
                             + 30 * CommandTable::attemptsOf (CommandTable::identify).timeoutMs
                             + (steps + 1) * 3 * CommandTable::attemptsOf (CommandTable::program).timeoutMs;

    bool stoppedEarly = false;

    for (TimeMs passes = 0; ! core.hasEnded(); ++passes)
    {
        if (passes == stopAfterPasses)
        {
            stoppedEarly = true;
            harness.stop();
            break;
        }

        FUZZ_CHECK (passes < maximumPasses, "the update did not end within the bound of passes");
        harness.runPass();
        FUZZ_CHECK (harness.clock - startTime <= maximumTimeMs, "the update did not end within the longest wait");
    }

    const auto& outcome = harness.outcome;
    FUZZ_CHECK (outcome.ended == (core.hasEnded() && ! stoppedEarly), "the core ended without reporting it, or the other way round");

    if (! stoppedEarly)
        FUZZ_CHECK (outcome.ended, "the update did not end");

    harness.checkEndIsFinal();

    if (! present)
    {
        FUZZ_CHECK (outcome.sends == 0 && outcome.statuses == 0 && outcome.progressReports == 0,
                    "without a unit something other than the end was reported");

        if (! stoppedEarly)
            FUZZ_CHECK (! outcome.succeeded && outcome.endedAt == startTime + UnitSearch::unitWaitMs,
                        "without a unit the update did not fail when the wait for it ran out");

        return 0;
    }

    FUZZ_CHECK (unit->countBrokenRules() == 0, unit->getFirstBrokenRule().c_str());
    const auto report = unit->getReport();

    if (! image.good && supported && ! stoppedEarly)
        FUZZ_CHECK (! outcome.succeeded, "an image that fails the check was not refused");

    if (report.onlyProperAnswers && ! stoppedEarly)
    {
        if (! supported)
            FUZZ_CHECK (! outcome.succeeded && report.erases == 0, "an unknown version was not refused");
        else if (image.good)
            FUZZ_CHECK (outcome.succeeded && report.starts >= 1, "a good image and a working unit, but no success");
        else
            FUZZ_CHECK (! outcome.succeeded && report.starts == 0, "a bad image was not refused");
    }

    return 0;
}
