#include "UpdateScenario.h"

#include "HexRecords.h"

#include <simunit_control.h>

#include <set>

namespace
{
    using testsupport::recordBytes;
    using testsupport::recordLine;

    // Records as a linker writes them: an extended linear address, data records of up to
    // 16 bytes at rising addresses (another linear address now and then), end of file.
    // Code for a 32-bit microcontroller is full of the bytes that take an escape (01, 04, 10), so
    // that some commands need more than one output report; some images get many of them.
    std::vector<std::vector<juce::uint8>> randomRecords (std::mt19937_64& random, int lines)
    {
        auto below = [&random] (int n) { return (int) (random() % (juce::uint64) n); };
        static const juce::uint8 escaped[] = { 0x01, 0x04, 0x10 };
        const int escapedPercent = below (3) == 0 ? 60 : 10;

        std::vector<std::vector<juce::uint8>> records;
        juce::uint16 upper = (juce::uint16) below (4);
        juce::uint32 offset = (juce::uint32) below (0x100) * 16;
        records.push_back (recordBytes (4, 0, { (juce::uint8) (upper >> 8), (juce::uint8) upper }));

        while ((int) records.size() < lines - 1)
        {
            const auto length = below (8) == 0 ? 1 + below (16) : 16;

            if (offset + (juce::uint32) length > 0xffff || below (60) == 0)
            {
                ++upper;
                offset = 0;
                records.push_back (recordBytes (4, 0, { (juce::uint8) (upper >> 8), (juce::uint8) upper }));
                continue;
            }

            std::vector<juce::uint8> data ((size_t) length);

            for (auto& b : data)
                b = below (100) < escapedPercent ? escaped[below (3)] : (juce::uint8) below (256);

            records.push_back (recordBytes (0, (juce::uint16) offset, data));
            offset += (juce::uint32) length;
        }

        records.push_back (recordBytes (1, 0, {}));
        return records;
    }
}

UpdateScenario UpdateScenario::draw (std::mt19937_64& random, int updateIndex, int updates)
{
    auto below = [&random] (int n) { return (int) (random() % (juce::uint64) n); };
    auto chance = [&] (int percent) { return below (100) < percent; };

    UpdateScenario s;
    s.major = chance (50) ? 4 : 5;
    s.minor = 1;

    // The first two updates program the real embedded images, which also brings every buffer
    // to its largest size before memory is compared; a longer run does both again halfway.
    const int halfway = updates >= 40 ? updates / 2 : -10;

    if (updateIndex < 2 || updateIndex == halfway || updateIndex == halfway + 1)
    {
        s.major = (updateIndex == 0 || updateIndex == halfway) ? 4 : 5;
        s.imageLines = s.major == 4 ? 7389 : 14059;
        s.faults = "none";
        s.arrange = [] {};
        return s;
    }

    // Mostly small images, so that an update takes a fraction of a second; some of a few
    // hundred lines, so that programming outlasts a late answer.
    const int lines = chance (75) ? 3 + below (38) : 41 + below (360);
    auto records = randomRecords (random, lines);

    std::vector<std::string> text;

    for (auto& r : records)
        text.push_back (recordLine (r));

    s.imageLines = (int) text.size();
    const int fate = below (100);

    if (fate < 9)
    {
        // A line that is not a record, or one with a wrong checksum, anywhere but in the first command.
        static const char* const kinds[] = { "a blank line", "a line without a colon", "a pair that is no hex",
                                             "a colon alone", "a line too long for the frame buffer", "a blank last line",
                                             "a wrong checksum" };
        const auto kind = below (7);
        const auto at = 2 + (size_t) below ((int) text.size() - 1);
        s.goodImage = false;
        s.imageFault = kinds[kind];

        switch (kind)
        {
            case 0:  text.insert (text.begin() + (long) at, "\r\n"); break;
            case 1:  text.insert (text.begin() + (long) at, "00000001FF\r\n"); break;
            case 2:  text.insert (text.begin() + (long) at, ":0400000012zz5678FF\r\n"); break;
            case 3:  text.insert (text.begin() + (long) at, ":\r\n"); break;
            case 4:  text.insert (text.begin() + (long) at, recordLine (0, 0, std::vector<juce::uint8> (600, 0x10))); break;
            case 5:  text.push_back ("\r\n"); break;
            default: text.insert (text.begin() + (long) at, ":0400000012345678FF\r\n"); break;
        }

        s.imageLines = (int) text.size();
        s.ending = Ending::errorPage;
    }

    for (auto& line : text)
        s.imageText += line;

    const int commands = s.commandsBeforeStart();

    if (fate >= 9 && fate < 13)
    {
        s.major = chance (50) ? 4 : 6;
        s.minor = s.major == 4 ? 2 : 1;
        s.supportedVersion = false;
        s.ending = Ending::errorPage;
    }

    std::vector<juce::String> faults;
    std::vector<std::function<void()>> steps;

    auto add = [&] (juce::String name, std::function<void()> step)
    {
        faults.push_back (name);
        steps.push_back (std::move (step));
    };

    if (fate >= 13 && fate < 17)
    {
        const auto n = below (commands);
        s.ending = Ending::noResponse;
        add ("silent after " + juce::String (n) + " commands", [n] { simunit_set_silent_after (n); });
    }
    else if (fate >= 17 && fate < 21)
    {
        const auto n = 1 + below (commands - 1);
        s.ending = Ending::noResponse;
        add ("unplugged after " + juce::String (n) + " commands", [n] { simunit_set_unplug_after (n); });
    }
    else if (fate >= 21 && fate < 24)
    {
        const auto ordinal = (unsigned) (1 + below (commands));
        s.ending = Ending::noResponse;
        add ("an unknown code answering command " + juce::String (ordinal), [ordinal]
        {
            simunit_set_wrong_code (6);
            simunit_effect_command (SIMUNIT_WRONG_CODE, ordinal);
        });
    }
    else if (s.ending == Ending::finished || s.ending == Ending::errorPage)
    {
        // Faults the controller recovers from. Lost and corrupted answers stay three
        // commands apart, so that no command loses all its attempts.
        std::set<unsigned> spoilt;
        const int lost = chance (45) ? 1 + below (2) : 0;

        for (int i = 0; i < lost; ++i)
        {
            // Most on identify, which is re-sent after 200 ms; the rest cost 5 s each.
            const auto ordinal = (unsigned) (chance (75) ? 1 : 2 + below (commands - 1));

            if (spoilt.lower_bound (ordinal > 2 ? ordinal - 2 : 0) != spoilt.upper_bound (ordinal + 2))
                continue;

            spoilt.insert (ordinal);
            const auto effect = chance (50) ? SIMUNIT_LOSE : SIMUNIT_CORRUPT_CRC;
            add (juce::String (effect == SIMUNIT_LOSE ? "answer lost" : "answer corrupted") + " at command " + juce::String (ordinal),
                 [effect, ordinal] { simunit_effect_command (effect, ordinal); });
        }

        for (int i = chance (40) ? below (4) : 0; i > 0; --i)
        {
            const auto ordinal = (unsigned) (1 + below (commands));
            add ("answer repeated at command " + juce::String (ordinal), [ordinal] { simunit_effect_command (SIMUNIT_REPEAT, ordinal); });
        }

        if (chance (20) && spoilt.empty())
        {
            // Later than identify's 200 ms time-out: identify goes again, and both answers come.
            const auto delay = (unsigned) (210 + below (400));
            add ("identify answered after " + juce::String (delay) + " ms", [delay] { simunit_set_code_delay_ms (1, delay); });
        }

        if (chance (20))
        {
            const auto delay = (unsigned) (1 + below (20));
            add ("program answered after " + juce::String (delay) + " ms", [delay] { simunit_set_code_delay_ms (3, delay); });
        }

        if (chance (10))
        {
            const auto delay = (unsigned) (1 + below (10));
            add ("writes taking " + juce::String (delay) + " ms", [delay] { simunit_set_write_delay_ms (delay); });
        }
    }

    if (chance (10))
    {
        s.ending = Ending::any;
        s.destroyAfterMs = below (400);
    }

    s.faults = faults.empty() ? juce::String ("none") : juce::StringArray (faults.data(), (int) faults.size()).joinIntoString (", ");
    s.arrange = [steps] { for (auto& step : steps) step(); };
    return s;
}

void UpdateScenario::arrangeUnit() const
{
    simunit_set_version (major, minor);
    arrange();
}

int UpdateScenario::commandsBeforeStart() const
{
    return 2 + (imageLines + 1) / 2;
}

juce::String UpdateScenario::describe() const
{
    static const char* const endings[] = { "finished page", "error page", "no response, then the error page", "any (destroyed)" };

    juce::String text;
    text << "version " << (int) major << "." << (int) minor << ", "
         << (imageText.empty() ? juce::String ("embedded image") : juce::String (imageLines) + "-line image")
         << (goodImage ? juce::String() : " with " + imageFault)
         << "; faults: " << faults;

    if (destroyAfterMs >= 0)
        text << "; destroyed after " << destroyAfterMs << " ms";

    return text << "; expected: " << endings[(int) ending];
}
