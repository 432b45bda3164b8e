#pragma once

#include "UpdateCore.h"
#include "UpdateDriver.h"

#include "HexRecords.h"
#include "ReferenceFrames.h"
#include "UnitModel.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>

/*  An update's whole life as a script of events on a virtual clock: the core, run by the
    link's own driver, through a port that shows a world the script sets up (which devices
    are listed, whether the claim is free, whether the unit opens) and records everything
    done to it. No device, no thread, no real time: every time-out is exact to the
    millisecond. A script gives answers and moves the clock; or a unit answers: the tests'
    unit model, whose rules must all hold.
*/
namespace corescript
{
    using TimeMs = UpdateTimeMs;
    using Bytes = std::vector<juce::uint8>;
    using Reason = UpdateFailure::Reason;

    const UnitSearch::UnitIds unitIds { 0x04d8, 0xf045 };
    inline const juce::String unitPath ("/dev/hidraw-unit");

    // An answer's frame content: the payload and its CRC, low byte first.
    inline Bytes answer (Bytes payload)                 { return testsupport::frameContent (std::move (payload)); }

    inline const Bytes identifyAnswer = answer ({ 1, 4, 1 });
    inline const Bytes eraseAnswer = answer ({ 2 });
    inline const Bytes programAnswer = answer ({ 3 });

    // The bytes of an answer as a read returns them: the content between SOH and EOT, with
    // every SOH, EOT and DLE in it escaped.
    inline Bytes onTheWire (const Bytes& content)       { return testsupport::escapedFrame (content); }

    // What the unit model expects of an image's text: each line's record, or nothing for a
    // line that is no record; good says whether the image passes the check before the erase.
    inline UnitModel::Image expectedImage (const std::string& text, bool good = true)
    {
        UnitModel::Image image;
        image.good = good;

        for (const auto& line : juce::StringArray::fromLines (juce::String (text)))
        {
            if (line.isEmpty())
                continue;

            std::optional<Bytes> record;

            if (line.startsWith (":"))
            {
                record.emplace();

                for (int i = 1; i + 1 < line.length(); i += 2)
                    record->push_back ((juce::uint8) line.substring (i, i + 2).getHexValue32());
            }

            image.lines.push_back (std::move (record));
        }

        return image;
    }

    // A unit's step for a command: a proper answer after the given delay.
    inline UnitModel::Step answeredAfter (TimeMs delayMs)
    {
        UnitModel::Step step;
        step.delayMs = delayMs;
        return step;
    }

    struct Script
    {
        explicit Script (FirmwareCatalogue catalogue = testsupport::catalogueWith (testsupport::smallImage()),
                         UpdateCore::Starts starts = UpdateCore::Starts::now)
            : core (std::move (catalogue), unitIds, true, starts) {}

        explicit Script (UpdateCore::Starts starts) : Script (testsupport::catalogueWith (testsupport::smallImage()), starts) {}

        struct Sent
        {
            juce::uint8 code;
            TimeMs at;
        };

        // What the port did, with the time it did it: "list", "claim <path>", "open <path>",
        // "keep awake", "release".
        struct Call
        {
            juce::String what;
            TimeMs at;
        };

        //==============================================================================
        // The world the port shows.
        juce::StringArray listed;                 // the devices listed now
        bool claimHeldElsewhere = false;          // another copy of the program holds the claim
        std::set<juce::String> unopenable;        // devices listed that cannot be opened
        bool systemReportsDeviceChanges = false;  // the runner is told of each device plugged in or out

        //==============================================================================
        /** Starts the update's life at the script's now, once. */
        void start()
        {
            if (! started)
            {
                started = true;
                driver.start();
            }
        }

        /** The unit is listed, and the update starts if it had not: it is found at once. */
        void open()                         { listed = { unitPath }; start(); }

        void give (const Bytes& content)    { giveBytes (onTheWire (content)); }
        void at (TimeMs time)               { start(); now = juce::jmax (now, time); clockStopsAt = now; driver.runPass(); }
        void stop()                         { start(); driver.stop(); }
        void startNow()                     { start(); driver.startNow(); }
        void devicesChanged()               { start(); driver.devicesChanged(); }

        // Lets time pass up to time, pass by pass, as the link would.
        void runUntil (TimeMs time)
        {
            start();

            for (int passes = 0; passes < 100000 && ! ended && core.nextDeadline() <= time; ++passes)
                at (core.nextDeadline());

            at (time);
        }

        // Reads fail from now on, until the driver takes the unit for gone.
        void gone()
        {
            readsFail = true;
            clockStopsAt = noDeadline;

            for (int passes = 0; passes < 1000 && ! ended; ++passes)
                driver.runPass();

            clockStopsAt = now;
        }

        // One pass that reads these bytes, with the clock standing still.
        void giveBytes (Bytes wire)
        {
            start();
            toRead.push_back (std::move (wire));
            clockStopsAt = now;
            driver.runPass();
        }

        // Lets time pass to the core's next deadline, as the link's read would.
        bool toNextDeadline()
        {
            const auto deadline = core.nextDeadline();

            if (deadline == noDeadline)
                return false;

            at (deadline);
            return true;
        }

        int countSent (juce::uint8 code) const
        {
            return (int) std::count_if (sent.begin(), sent.end(), [code] (const Sent& s) { return s.code == code; });
        }

        juce::uint8 lastSent() const { return sent.empty() ? 0 : sent.back().code; }

        int countCalls (const juce::String& what) const
        {
            return (int) std::count_if (calls.begin(), calls.end(), [&what] (const Call& c) { return c.what == what; });
        }

        // Answers every command properly until the update ends.
        void answerEverything()
        {
            for (int step = 0; step < 100000 && ! ended; ++step)
            {
                switch (lastSent())
                {
                    case CommandTable::identify: give (identifyAnswer); break;
                    case CommandTable::erase:    give (eraseAnswer); break;
                    case CommandTable::program:  give (programAnswer); break;
                    default:                     toNextDeadline(); break;
                }
            }
        }

        // Runs the update against the unit until it ends: the driver reads the unit's answers
        // as they fall due, and the clock runs free. Whatever the unit does, the core keeps
        // every rule the unit checks.
        void runWith (UnitModel& unitToRun)
        {
            unit = &unitToRun;
            open();
            clockStopsAt = noDeadline;

            for (int step = 0; step < 100000 && ! ended; ++step)
                driver.runPass();

            clockStopsAt = now;
            EXPECT_EQ (unitToRun.countBrokenRules(), 0) << "first: " << unitToRun.getFirstBrokenRule();
        }

        UpdateCore core;
        UnitModel* unit = nullptr;
        TimeMs now = 0;
        bool writesFail = false;
        std::vector<Sent> sent;
        std::vector<Call> calls;

        struct Written
        {
            Bytes report;
            bool afterEnd;
        };

        std::vector<Written> reports;
        juce::StringArray statuses, logs, afterEnd;
        std::vector<double> progress;
        std::vector<FirmwareImage> identified;
        std::vector<TimeMs> pluggedInAt;
        bool ended = false, succeeded = false;
        UpdateFailure failure;
        FirmwareImage installed;
        TimeMs endedAt = -1;

        // What the port holds: the claim, the open device, the computer kept awake.
        bool holdsClaim = false, deviceOpen = false, keptAwake = false;

        // Reports that reach nobody, counted from 1 over the whole update; the write itself succeeds.
        std::function<bool (int report)> reportLost = [] (int) { return false; };

    private:
        void record (const juce::String& what)
        {
            calls.push_back ({ what, now });

            // The release is the end's own last step.
            if (ended && what != "release")
                afterEnd.add (what);
        }

        int read (juce::uint8* buffer, size_t size, int waitMs)
        {
            EXPECT_TRUE (deviceOpen) << "a read of a device that is not open";
            const auto wanted = juce::jmin (clockStopsAt, now + waitMs);

            auto copy = [&] (const Bytes& bytes)
            {
                const auto length = juce::jmin (bytes.size(), size);
                std::copy (bytes.begin(), bytes.begin() + (long) length, buffer);
                return (int) length;
            };

            if (! toRead.empty())
            {
                const auto length = copy (toRead.front());
                toRead.pop_front();
                return length;
            }

            if (unit != nullptr)
            {
                if (const auto from = unit->readableFrom(); from.has_value() && *from <= wanted)
                {
                    now = juce::jmax (now, (TimeMs) *from);
                    const auto chunk = unit->read();
                    return chunk.fails ? -1 : copy (chunk.bytes);
                }
            }

            if (readsFail)
                return -1;

            now = juce::jmax (now, wanted);
            return 0;
        }

        int write (const juce::uint8* report, size_t length)
        {
            EXPECT_TRUE (deviceOpen) << "a write to a device that is not open";
            reports.push_back ({ Bytes (report, report + length), ended });

            if (reportLost ((int) reports.size()))
            {
                if (unit != nullptr)
                    unit->reportLost();

                return (int) length;
            }

            if (ended)
                afterEnd.add ("a report written");

            if (writesFail)
            {
                // The driver stops at a frame's first report that fails: the code is in this one.
                sent.push_back ({ report[2] == FrameCodec::dle ? report[3] : report[2], now });
                return -1;
            }

            FrameCodec::collectFrameBytes (report + 1, (juce::uint16) (length - 1), outgoing);

            if (outgoing.inFrameComplete)
            {
                outgoing.inFrameComplete = false;
                sent.push_back ({ outgoing.inFrame[0], now });
            }

            return unit != nullptr ? unit->writeReport (report, length, now) : (int) length;
        }

        void report (const UpdateReport& updateReport)
        {
            if (ended)
                afterEnd.add ("a report after the end");

            if (std::holds_alternative<UnitPluggedIn> (updateReport))
                pluggedInAt.push_back (now);
            else if (const auto* status = std::get_if<StatusText> (&updateReport))
                statuses.add (status->text);
            else if (const auto* made = std::get_if<ProgressMade> (&updateReport))
                progress.push_back (made->fraction);
            else if (const auto* model = std::get_if<UnitIdentified> (&updateReport))
                identified.push_back (model->firmware);
            else if (const auto* success = std::get_if<UpdateSucceeded> (&updateReport))
                endWith (true, {}, success->installed);
            else if (const auto* failed = std::get_if<UpdateFailed> (&updateReport))
                endWith (false, failed->failure, {});
        }

        void endWith (bool success, UpdateFailure why, FirmwareImage firmware)
        {
            ended = true;
            succeeded = success;
            failure = std::move (why);
            installed = firmware;
            endedAt = now;
        }

        // The driver's view of the script.
        struct Port : UpdateDriver::Port
        {
            explicit Port (Script& s) : script (s) {}

            TimeMs now() override { return script.now; }
            bool reportsDeviceChanges() override { return script.systemReportsDeviceChanges; }

            juce::StringArray listUnits() override
            {
                script.record ("list");
                return script.listed;
            }

            bool claim (const juce::String& path) override
            {
                script.record ("claim " + path);
                EXPECT_FALSE (script.holdsClaim) << "a second claim";
                script.holdsClaim = ! script.claimHeldElsewhere;
                return script.holdsClaim;
            }

            bool open (const juce::String& path) override
            {
                script.record ("open " + path);
                EXPECT_TRUE (script.holdsClaim) << "a unit opened without its claim";
                EXPECT_FALSE (script.deviceOpen) << "a second open";
                script.deviceOpen = script.listed.contains (path) && script.unopenable.count (path) == 0;
                return script.deviceOpen;
            }

            void keepAwake() override
            {
                script.record ("keep awake");
                script.keptAwake = true;
            }

            int read (juce::uint8* buffer, size_t size, int waitMs) override { return script.read (buffer, size, waitMs); }
            int write (const juce::uint8* report, size_t length) override    { return script.write (report, length); }
            void pause (int ms) override                                    { script.now = juce::jmax (script.now, juce::jmin (script.clockStopsAt, script.now + ms)); }
            juce::String describeReadFailure() override                     { return "unplugged"; }

            void release() override
            {
                script.record ("release");
                script.holdsClaim = script.deviceOpen = script.keptAwake = false;
            }

            void log (const juce::String& text) override                    { script.logs.add (text); }
            void report (const UpdateReport& r) override                    { script.report (r); }

            Script& script;
        };

        Port port { *this };
        UpdateDriver driver { core, port };
        bool started = false;
        std::deque<Bytes> toRead;
        FrameCodec::ReceiveState outgoing;
        TimeMs clockStopsAt = 0;
        bool readsFail = false;
    };
}
