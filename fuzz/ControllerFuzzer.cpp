/*  The update controller, fed arbitrary answers by a unit that plays the fuzzer's script
    (FuzzUnit), with a small image of its own or one the fuzzer writes.

    Input:
      byte 0   the image: one of the fixed ones below, or (the last choice) one made of
               the fuzzer's bytes: a length byte, then that many bytes, each mapped to a
               character that image text is made of
      byte 1   the bootloader version the unit reports (4.1, 5.1, 4.2, 6.1); 0xff: no unit
      byte 2   from 200 on: destroy the controller before timer tick (byte - 200); from 100
               to 199: every tick comes twice in a row, as the timer catches up after a
               busy message thread
      then     the answers, one step per command written: a kind byte (FuzzUnit::Answer;
               its top bit holds the answer back until the next timer tick), and for
               framed, extra and raw answers a length byte and their bytes

    The timer's ticks are called here, one each time the worker has come to rest, so an
    input runs in milliseconds; held answers put a tick between any two answers. The
    controller's clock is the harness's: when nothing but a time-out can move the update
    on, the clock jumps past the longest one, so every attempt is waited out in no time.

    Checked: every frame and command the controller writes (in FuzzUnit); every status text
    is one of the controller's; progress stays within 0 to 1; the finished page only after
    startApplication was sent and when the unit holds every line of a good image; every run
    with a unit ends on exactly one of the finished page and the error page, and after the
    error page nothing is written or reported; the device is closed and the library left
    as often as they were opened; and with a unit that answers properly, a good image ends
    on the finished page and a bad one or an unknown version on the error page.
*/
#include "BootLoader.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "FuzzTarget.h"
#include "FuzzUnit.h"
#include "HexRecords.h"
#include "ImageText.h"
#include "ReferenceCrc.h"

#include <atomic>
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

    // Which lines are records, and whether every program command the controller builds
    // from them fits the frame buffer; independent of the reader and the controller.
    FuzzUnit::Image expectedImage (const std::string& text)
    {
        FuzzUnit::Image image;

        for (const auto& line : ImageText::splitLines ((const juce::uint8*) text.data(), text.size()))
            image.lines.push_back (ImageText::recordBytes (line));

        image.good = ! image.lines.empty();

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

            const auto crc = referenceCrc (payload.data(), payload.size());
            payload.push_back ((juce::uint8) (crc & 0xff));
            payload.push_back ((juce::uint8) (crc >> 8));
            size_t frameLength = payload.size() + 3;

            for (auto b : payload)
                frameLength += (b == 0x01 || b == 0x04 || b == 0x10) ? 1 : 0;

            image.good = image.good && frameLength <= FrameCodec::outFrameSize;
        }

        return image;
    }

    bool isStatusTheControllerSets (const juce::String& text)
    {
        static const juce::StringArray fixed { "Device connected", "Checking device...", "Erasing...", "Programming...",
                                               "There was no response from device", "Not a valid hex file.",
                                               "Error in resetting the file pointer", "Verification passed successfully" };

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

    // The controller's clock during a run: it moves only when the harness moves it.
    std::atomic<juce::uint32> harnessClockMs { 0 };

    // Longer than any attempt's time-out.
    constexpr juce::uint32 clockJumpMs = 5001;

    // The wizard's side, checking what it is told.
    struct CheckingOwner : public BootLoaderOwner
    {
        void setStatusText (const juce::String& text) override
        {
            FUZZ_CHECK (isStatusTheControllerSets (text), "a status text the controller does not have");
            FUZZ_CHECK (errorPages == 0, "a status after the error page");
            ++reports;
        }

        void setProgress (double value) override
        {
            FUZZ_CHECK (value >= 0.0 && value <= 1.0, "progress outside 0 to 1");
            FUZZ_CHECK (errorPages == 0 || value == progress, "progress after the error page");

            if (value != progress)
                ++reports;

            progress = value;
        }

        void showErrorPage() override
        {
            FUZZ_CHECK (errorPages == 0 && finishedPages == 0, "a second ending");
            ++errorPages;
            ++reports;
            writesAtErrorPage = FuzzUnit::getInstance().getReport().writes;
        }

        void showFinishedPage() override
        {
            const auto unitReport = FuzzUnit::getInstance().getReport();
            FUZZ_CHECK (finishedPages == 0 && errorPages == 0, "a second ending");
            FUZZ_CHECK (unitReport.startsWritten >= 1, "finished before startApplication was sent");
            FUZZ_CHECK (unitReport.holdsImage, "finished, but the unit does not hold every line of a good image");
            ++finishedPages;
            ++reports;
            controller.reset();
        }

        std::unique_ptr<BootLoader> controller;
        double progress = -1.0;
        int reports = 0, errorPages = 0, finishedPages = 0, writesAtErrorPage = 0;
    };
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The controller's timer needs a message manager; this thread is its message thread.
    juce::MessageManager::getInstance();
    BootLoader::replaceClock ([] { return harnessClockMs.load(); });

    // Each input's controller would ask the machine to stay awake: nothing outside the
    // process may shape a run, so the request is one that the system has not got.
    SleepInhibitor::replaceSystemCalls ({ [] { return false; },
                                          [] { return SleepInhibitor::Request {}; },
                                          [] (const SleepInhibitor::Request&) {},
                                          [] (bool) { return false; } });
    return 0;
}

// Called by the replay program when every input has run: JUCE's singletons must go before
// the program's statics do, or a Debug build asserts. libFuzzer has no such call; its
// builds are not Debug.
extern "C" void fuzzTargetShutdown()
{
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzInput input (data, size);

    const auto& fixed = fixedImages();
    const auto imageChoice = (size_t) (input.next() % (fixed.size() + 1));
    const auto versionChoice = input.next();
    const auto destroyChoice = input.next();

    std::string imageText;

    if (imageChoice < fixed.size())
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
    const int destroyBeforeTick = destroyChoice >= 200 ? destroyChoice - 200 : -1;
    const bool ticksInPairs = destroyChoice >= 100 && destroyChoice < 200;

    std::vector<FuzzUnit::Step> script;

    while (! input.isEmpty())
    {
        const auto kind = input.next();
        FuzzUnit::Step step;
        step.answer = (FuzzUnit::Answer) ((kind & 0x7f) % (int) FuzzUnit::Answer::kinds);
        step.heldUntilTick = (kind & 0x80) != 0;

        if (step.answer == FuzzUnit::Answer::framed || step.answer == FuzzUnit::Answer::extra || step.answer == FuzzUnit::Answer::raw)
        {
            size_t count = 0;
            const auto* bytes = input.take ((size_t) (input.next() % (step.answer == FuzzUnit::Answer::raw ? 128 : 48)), count);
            step.bytes.assign (bytes, bytes + count);
        }

        script.push_back (std::move (step));
    }

    const auto image = expectedImage (imageText);
    auto& unit = FuzzUnit::getInstance();
    unit.begin (present, version[0], version[1], image, std::move (script));

    CheckingOwner owner;
    owner.controller = std::make_unique<BootLoader> (&owner, [&] (juce::uint8 major, juce::uint8 minor)
    {
        const bool known = (major == 4 && minor == 1) || (major == 5 && minor == 1);
        return known ? FirmwareImage { imageText.data(), imageText.size() } : FirmwareImage {};
    });

    // Each jump ends one attempt: every command the script can make the controller send
    // again, and the 30 identify attempts, are waited out well within this.
    const auto maximumClockJumps = (int) script.size() * 3 + 64;
    int quietTicks = 0, clockJumps = 0;
    bool destroyedEarly = false;

    for (int tick = 0; owner.controller != nullptr; ++tick)
    {
        FUZZ_CHECK (tick < 20000, "the update never came to rest");

        unit.waitUntilIdle (*owner.controller);

        if (tick == destroyBeforeTick)
        {
            destroyedEarly = owner.errorPages == 0;
            owner.controller.reset();
            break;
        }

        const auto writesBefore = unit.getReport().writes;
        const auto reportsBefore = owner.reports;

        unit.expectActivity();
        owner.controller->timerCallback();

        if (ticksInPairs && owner.controller != nullptr)
            owner.controller->timerCallback();

        if (owner.controller == nullptr)
            break;

        unit.releaseHeldAnswers();

        unit.waitUntilIdle (*owner.controller);

        // Without a unit the timer counts its start-up ticks; with one, two ticks in which
        // nothing happens mean that only a time-out could move the update on.
        const bool quiet = unit.getReport().writes == writesBefore && owner.reports == reportsBefore;
        quietTicks = quiet ? quietTicks + 1 : 0;

        if (! present)
        {
            if (tick > BootLoader::startupTicks)
                break;

            continue;
        }

        if (quietTicks < 2)
            continue;

        if (owner.errorPages > 0)
            break;

        // Only a time-out can move the update on now.
        FUZZ_CHECK (++clockJumps <= maximumClockJumps, "no ending within the longest wait");
        quietTicks = 0;
        unit.expectActivity();
        harnessClockMs += clockJumpMs;
        unit.waitUntilIdle (*owner.controller);
    }

    owner.controller.reset();

    const auto report = unit.getReport();

    if (present && ! destroyedEarly)
        FUZZ_CHECK (owner.errorPages + owner.finishedPages == 1, "the update ended on no page");

    if (owner.errorPages > 0)
        FUZZ_CHECK (report.writes == owner.writesAtErrorPage, "a write after the error page");

    FUZZ_CHECK (report.opens <= 1 && report.closes == report.opens, "the device was not closed, or closed twice");
    FUZZ_CHECK (report.exits == report.opens, "the library was not left once the device was closed");
    FUZZ_CHECK (report.freedEnumerations == report.enumerations, "a device list was not freed");

    if (! present)
    {
        FUZZ_CHECK (report.writes == 0 && owner.reports == (destroyBeforeTick < 0 || destroyBeforeTick >= BootLoader::startupTicks ? 1 : 0),
                    "without a unit only the error page follows the start-up wait");
    }
    else if (report.onlyProperAnswers && destroyBeforeTick < 0)
    {
        if (! supported)
            FUZZ_CHECK (owner.errorPages == 1 && report.erases == 0 && owner.finishedPages == 0, "an unknown version was not refused");
        else if (image.good)
            FUZZ_CHECK (owner.finishedPages == 1 && report.starts >= 1, "a good image and a working unit, but no finished page");
        else
            FUZZ_CHECK (owner.errorPages >= 1 && owner.finishedPages == 0 && report.starts == 0, "a bad image was not refused");
    }

    return 0;
}
