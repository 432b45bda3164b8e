#include "BootLoader.h"
#include "FirmwareImages.h"

#include "HexRecords.h"
#include "MessageLoop.h"
#include "MessageThreadEnvironment.h"
#include "UnitChecks.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <simunit_control.h>

#include <cstring>
#include <map>

using namespace std::chrono_literals;

namespace
{
    const juce::String noResponse ("There was no response from device");

    // The owner side of a controller, as the wizard is: it records what it is told and
    // destroys the controller when told the update has finished.
    struct RecordingOwner : public BootLoaderOwner
    {
        void setStatusText (const juce::String& text) override { statuses.add (text); }
        void setProgress (double value) override
        {
            if (progress.isEmpty() || progress.getLast() != value)
                progress.add (value);
        }
        void showErrorPage (const UpdateSession::Failure& failure) override
        {
            ++errorPages;
            failures.push_back (failure);
        }
        void showFinishedPage() override
        {
            ++finishedPages;

            // As the wizard does: not from inside the controller's own call.
            juce::MessageManager::callAsync ([this, alive = std::weak_ptr<bool> (token)]
            {
                if (! alive.expired())
                    controller.reset();
            });
        }

        void start (FirmwareCatalogue catalogue = FirmwareImages::forBootloaderVersion)
        {
            startTime = juce::Time::getMillisecondCounterHiRes();
            controller.reset();
            controller = std::make_unique<BootLoader> (this, std::move (catalogue));
        }

        void reset()
        {
            controller.reset();
            statuses.clear();
            progress.clear();
            failures.clear();
            errorPages = finishedPages = 0;
        }

        double secondsSinceStart() const { return (juce::Time::getMillisecondCounterHiRes() - startTime) / 1000.0; }

        juce::StringArray statuses;
        juce::Array<double> progress;
        std::vector<UpdateSession::Failure> failures;
        int errorPages = 0;
        int finishedPages = 0;
        std::unique_ptr<BootLoader> controller;
        double startTime = 0;
        std::shared_ptr<bool> token = std::make_shared<bool> (true);
    };

    using testsupport::runUntil;

    void runFor (int ms)
    {
        runUntil ([] { return false; }, ms);
    }

    using testsupport::recordLine;
    using testsupport::unitFlashEquals;
    using testsupport::unitStats;

    // What the unit's flash must hold after an image.
    std::map<juce::uint32, juce::uint8> flashDescribedBy (const FirmwareImage& image)
    {
        return testsupport::flashDescribedBy (image.data, image.size);
    }

    FirmwareCatalogue catalogueWith (std::string text)
    {
        auto shared = std::make_shared<std::string> (std::move (text));
        return [shared] (juce::uint8, juce::uint8) { return FirmwareImage { shared->data(), shared->size() }; };
    }
}

static const auto* const messageThreadEnvironment = ::testing::AddGlobalTestEnvironment (new testsupport::MessageThreadEnvironment());

class BootLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simunit_reset();
    }

    void TearDown() override
    {
        owner.controller.reset();
        EXPECT_EQ (unitStats().open_handles, 0u) << "the device was left open";
    }

    RecordingOwner owner;
};

//==============================================================================
TEST_F (BootLoaderTest, UpdatesTheUnitWithTheImageOfItsBootloaderVersion)
{
    struct Case { juce::uint8 major, minor; int commands; };

    for (const auto& c : { Case { 4, 1, 3695 }, Case { 5, 1, 7030 } })
    {
        SetUp();
        owner.reset();
        simunit_set_version (c.major, c.minor);
        simunit_set_code_delay_ms (2, 120); // erasing takes the unit a while, so its status is seen
        const auto image = FirmwareImages::forBootloaderVersion (c.major, c.minor);

        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; }, 180000)) << owner.statuses.joinIntoString ("|");

        ASSERT_TRUE (runUntil ([&] { return owner.controller == nullptr; })) << "destroyed once its call has returned";

        const auto stats = unitStats();
        EXPECT_EQ (owner.errorPages, 0);
        EXPECT_EQ (stats.frames_by_code[3], (juce::uint64) c.commands);
        EXPECT_EQ (stats.frames_by_code[5], 1u) << "startApplication written once";
        EXPECT_EQ (stats.bad_crc_frames + stats.malformed_frames + stats.bad_checksum_records + stats.bad_program_payloads, 0u);
        EXPECT_LE (stats.max_write_length, 65u);
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy (image)));
        EXPECT_EQ (stats.close_calls, stats.open_calls);
        EXPECT_EQ (stats.exit_calls, 0u) << "the library is the program's to leave, not an update's";

        EXPECT_TRUE (owner.statuses.contains ("Checking device..."));
        EXPECT_TRUE (owner.statuses.contains ("Erasing..."));
        EXPECT_TRUE (owner.statuses.contains ("Programming..."));
        EXPECT_FALSE (owner.statuses.contains ("Not a valid hex file.")) << "the normal end of the image is no error";
        EXPECT_EQ (owner.progress.getLast(), 1.0);

        for (int i = 1; i < owner.progress.size(); ++i)
            EXPECT_GT (owner.progress[i], owner.progress[i - 1]);
    }
}

TEST_F (BootLoaderTest, ProgressStartsWithTheFirstTwoRecords)
{
    simunit_set_silent_after (3); // identify, erase and the first program command are answered

    owner.start();
    ASSERT_TRUE (runUntil ([&] { return ! owner.progress.isEmpty(); }));
    runFor (200);

    EXPECT_EQ (owner.progress.size(), 1);
    EXPECT_DOUBLE_EQ (owner.progress[0], 2.0 / 7389.0);
}

//==============================================================================
TEST_F (BootLoaderTest, WithoutAUnitTheErrorPageFollowsTheStartupWait)
{
    simunit_set_present (0);

    owner.start();
    ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0; }));
    EXPECT_GE (owner.secondsSinceStart(), 1.8) << "40 ticks of 50 ms";

    runFor (500);
    EXPECT_EQ (owner.errorPages, 1);
    EXPECT_TRUE (owner.statuses.isEmpty());
    EXPECT_EQ (unitStats().writes, 0u);
}

TEST_F (BootLoaderTest, TheUnitIsListedAgainThroughoutTheWaitAndOnlyALoneUnitIsOpened)
{
    using Reason = UpdateSession::FailureReason;
    struct Case { const char* name; std::function<void()> arrange; bool updated; Reason reason; };

    const std::vector<Case> cases {
        { "a unit that appears 1 s into the wait", [] { simunit_appear_after_ms (1000); }, true, Reason::none },
        { "a unit that appears after the wait", [] { simunit_appear_after_ms (2500); }, false, Reason::noUnit },
        { "two units listed", [] { simunit_set_second_unit (1); }, false, Reason::severalUnits },
    };

    for (const auto& c : cases)
    {
        SetUp();
        owner.reset();
        c.arrange();

        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages + owner.finishedPages > 0; }, 180000)) << c.name;

        if (c.updated)
        {
            EXPECT_EQ (owner.finishedPages, 1) << c.name;
            EXPECT_GT (unitStats().enumerate_calls, 1u) << c.name << ": found by a later listing";
            EXPECT_TRUE (unitFlashEquals (flashDescribedBy (FirmwareImages::forBootloaderVersion (4, 1)))) << c.name;
            continue;
        }

        ASSERT_EQ (owner.failures.size(), 1u) << c.name;
        EXPECT_EQ (owner.failures[0].reason, c.reason) << c.name;

        const auto atErrorPage = unitStats();
        runFor (1000);
        const auto stats = unitStats();

        EXPECT_EQ (stats.writes, 0u) << c.name;
        EXPECT_EQ (stats.open_calls, 0u) << c.name << ": neither unit is opened";
        EXPECT_EQ (stats.second_unit_opens, 0u) << c.name;
        EXPECT_EQ (stats.enumerate_calls, atErrorPage.enumerate_calls) << c.name << ": listed again after the error page";
        owner.controller.reset();
    }
}

TEST_F (BootLoaderTest, TheErrorPageIsToldWhyTheUpdateFailed)
{
    using Reason = UpdateSession::FailureReason;
    struct Case { const char* name; std::function<void()> arrange; FirmwareCatalogue catalogue; Reason reason; const char* version; };

    const auto anyImage = FirmwareImages::forBootloaderVersion;
    const std::vector<Case> cases {
        { "no unit", [] { simunit_set_present (0); }, anyImage, Reason::noUnit, "" },
        { "a unit that never answers", [] { simunit_set_silent_after (0); }, anyImage, Reason::noResponse, "" },
        { "an answer with an unknown code", [] { simunit_effect_command (SIMUNIT_WRONG_CODE, 2); }, anyImage, Reason::noResponse, "" },
        { "unplugged while programming", [] { simunit_set_unplug_after (10); }, anyImage, Reason::unitGone, "" },
        { "a bootloader without an image", [] { simunit_set_version (4, 2); }, anyImage, Reason::noFirmwareForVersion, "4.2" },
        { "a bad image", [] {}, catalogueWith ("\r\n"), Reason::badImage, "" },
    };

    for (const auto& c : cases)
    {
        SetUp();
        owner.reset();
        c.arrange();

        owner.start (c.catalogue);
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0; })) << c.name;

        ASSERT_EQ (owner.failures.size(), 1u) << c.name;
        EXPECT_EQ (owner.failures[0].reason, c.reason) << c.name;
        EXPECT_EQ (owner.failures[0].bootloaderVersion, juce::String (c.version)) << c.name;
        owner.controller.reset();
    }
}

namespace
{
    juce::String unitPath()
    {
        auto* list = hid_enumerate (0x04d8, 0xf045);
        const auto path = juce::String (list != nullptr ? list->path : "");
        hid_free_enumeration (list);
        return path;
    }

    // Another process that holds the claim on the simulated unit, as a second copy of the
    // program does while it updates it: a POSIX record lock on the claim's file.
    struct ClaimHeldElsewhere
    {
        ClaimHeldElsewhere()
        {
            const juce::File tmp ("/var/tmp");
            const auto file = (tmp.isDirectory() ? tmp : juce::File ("/tmp")).getChildFile (DeviceLink::claimNameFor (unitPath()));
            const auto script = "import fcntl, sys, time\n"
                                "f = open(sys.argv[1], 'a+')\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                "print('held', flush=True)\n"
                                "time.sleep(600)\n";

            started = holder.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName() });

            // Its first line says it holds the lock.
            char line[5] {};
            held = started && holder.readProcessOutput (line, 4) == 4 && juce::String (line, 4) == "held";
        }

        ~ClaimHeldElsewhere()
        {
            // As kill -9 does; gone for good before the next update looks.
            holder.kill();
            holder.waitForProcessToFinish (60000);
        }

        juce::ChildProcess holder;
        bool started = false, held = false;
    };
}

TEST_F (BootLoaderTest, AUnitClaimedByAnotherProcessIsLeftAloneUntilThatProcessIsKilled)
{
    {
        ClaimHeldElsewhere otherCopy;
        ASSERT_TRUE (otherCopy.held);

        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0; }));
        ASSERT_EQ (owner.failures.size(), 1u);
        EXPECT_EQ (owner.failures[0].reason, UpdateSession::FailureReason::unitInUse);

        runFor (300);
        EXPECT_EQ (unitStats().writes, 0u);
        EXPECT_EQ (unitStats().open_calls, 0u);
        owner.controller.reset();

        // Killed: the system drops its claim with it.
    }

    owner.reset();
    owner.start();
    ASSERT_TRUE (runUntil ([&] { return owner.errorPages + owner.finishedPages > 0; }, 180000));
    EXPECT_EQ (owner.finishedPages, 1);
}

TEST_F (BootLoaderTest, OnlyBootloaderVersions41And51AreUpdated)
{
    struct Case { juce::uint8 major, minor; bool supported; };

    for (const auto& c : { Case { 4, 1, true }, Case { 5, 1, true }, Case { 4, 2, false }, Case { 6, 1, false } })
    {
        SetUp();
        owner.reset();
        simunit_set_version (c.major, c.minor);
        simunit_set_silent_after (1); // answer identify only

        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0 || unitStats().frames_by_code[2] > 0; }));
        runFor (200);

        const auto stats = unitStats();
        EXPECT_EQ (owner.errorPages, c.supported ? 0 : 1) << (int) c.major << "." << (int) c.minor;
        EXPECT_EQ (stats.frames_by_code[2], c.supported ? 1u : 0u);
        EXPECT_EQ (owner.statuses.contains ("Erasing..."), c.supported);
        EXPECT_EQ (stats.open_handles, c.supported ? 1u : 0u) << "the device is closed once the update has ended";

        owner.controller.reset();
    }
}

//==============================================================================
TEST_F (BootLoaderTest, LostAndCorruptedAnswersAreRecoveredByResends)
{
    simunit_effect_command (SIMUNIT_LOSE, 1);                          // identify: re-sent after 200 ms
    simunit_effect_code_occurrence (SIMUNIT_CORRUPT_CRC, 2, 1);        // erase: re-sent after 5 s
    simunit_effect_command (SIMUNIT_REPEAT, 100);                      // a program answer twice
    simunit_effect_command (SIMUNIT_LOSE, 200);                        // a program answer lost

    owner.start();
    ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; }, 180000)) << owner.statuses.joinIntoString ("|");

    const auto stats = unitStats();
    EXPECT_EQ (stats.frames_by_code[1], 4u) << "identify twice, and once each to confirm the re-sent identify and erase";
    EXPECT_EQ (stats.frames_by_code[2], 2u);
    EXPECT_EQ (stats.flash_conflicts, 0u);
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy (FirmwareImages::forBootloaderVersion (4, 1))));
    EXPECT_FALSE (owner.statuses.contains (noResponse));
}

TEST_F (BootLoaderTest, ASecondEraseAnswerWhileProgrammingIsStale)
{
    // The unit erased before it took the first record: an erase answer now is a copy's or an
    // earlier attempt's, and the records go on.
    const juce::uint8 eraseAnswer[] = { 0x02 };
    simunit_inject_after_command (500, eraseAnswer, sizeof (eraseAnswer));
    simunit_set_answer_delay_ms (1); // slow enough for the 50 ms progress reports to see a drop

    owner.start();
    ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; }, 180000));

    const auto stats = unitStats();
    EXPECT_EQ (stats.frames_by_code[3], 3695u);
    EXPECT_EQ (stats.frames_by_code[2], 1u);
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy (FirmwareImages::forBootloaderVersion (4, 1))));

    for (int i = 1; i < owner.progress.size(); ++i)
        EXPECT_GE (owner.progress[i], owner.progress[i - 1]) << "the progress went back";
}

TEST_F (BootLoaderTest, VerifyAnswersReportTheirCrcBytes)
{
    simunit_set_silent_after (0);

    owner.start();
    ASSERT_TRUE (runUntil ([&] { return owner.statuses.contains ("Checking device..."); }));

    const juce::uint8 mismatch[] = { 0x04, 0xff, 0x05 };
    simunit_inject (mismatch, sizeof (mismatch), 0);
    EXPECT_TRUE (runUntil ([&] { return owner.statuses.contains ("CRC: -1.5"); }));

    const juce::uint8 match[] = { 0x04, 0x00, 0x00 };
    simunit_inject (match, sizeof (match), 0);
    EXPECT_TRUE (runUntil ([&] { return owner.statuses[owner.statuses.size() - 1] == "Verification passed successfully"; }));
}

//==============================================================================
// A unit that stops answering, or answers what it was not asked, must not leave the user on
// a page without a button: the no-response text, then the error page, and nothing more is
// sent. RETRY (a new controller) then updates the unit.
TEST_F (BootLoaderTest, AnUpdateWithoutAnswersEndsOnTheErrorPageAndRetrySucceeds)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange, heal;
    };

    // Silence is waited out in the session's scripts on a virtual clock, and in the real
    // program end to end; here the ways that end an update at once.
    const std::vector<Case> cases {
        { "silent during identify", [] { simunit_set_silent_after (0); },   [] { simunit_set_silent_after (-1); } },
        { "unplugged while programming", [] { simunit_set_unplug_after (300); },
          [] { simunit_set_unplug_after (-1); simunit_plug_in(); } },
        { "an answer with an unknown code", [] { simunit_set_wrong_code (6); simunit_effect_command (SIMUNIT_WRONG_CODE, 200); },
          [] { simunit_reset(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetUp();
        owner.reset();
        c.arrange();

        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0 || owner.finishedPages > 0; }))
            << owner.statuses.joinIntoString ("|");

        EXPECT_EQ (owner.finishedPages, 0);
        EXPECT_EQ (owner.statuses[owner.statuses.size() - 1], noResponse) << "the reason stays the last status";
        EXPECT_EQ (unitStats().frames_by_code[5], 0u) << "a half-programmed unit is not started";

        // The attempt is over: a late answer moves nothing on.
        const auto writesAtErrorPage = unitStats().writes;
        const juce::uint8 eraseAnswer[] = { 0x02 };
        simunit_inject (eraseAnswer, sizeof (eraseAnswer), 0);
        runFor (300);
        EXPECT_EQ (unitStats().writes, writesAtErrorPage);
        EXPECT_EQ (owner.errorPages, 1);

        // RETRY: the wizard destroys the controller and makes a new one.
        owner.controller.reset();
        c.heal();
        owner.statuses.clear();
        owner.start();
        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; }, 120000)) << owner.statuses.joinIntoString ("|");
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy (FirmwareImages::forBootloaderVersion (4, 1))));
    }
}

// A controller destroyed in the middle of an answer's escape must not spoil the first answer
// the next one reads.
TEST_F (BootLoaderTest, ANewControllerReadsItsFirstAnswerCleanlyAfterAnAnswerCutInItsEscape)
{
    simunit_set_silent_after (0);
    owner.start();
    ASSERT_TRUE (runUntil ([&] { return unitStats().frames_by_code[1] > 0; }));

    // One whole input report whose last byte is an unescaped DLE.
    std::vector<juce::uint8> cutAnswer (SIMUNIT_REPORT_SIZE, 0x20);
    cutAnswer.front() = FrameCodec::soh;
    cutAnswer.back() = FrameCodec::dle;
    simunit_inject_raw (cutAnswer.data(), cutAnswer.size(), 0);
    ASSERT_TRUE (runUntil ([] { return unitStats().reports_pending == 0; }));
    runFor (20);
    owner.controller.reset();

    simunit_reset();
    owner.reset();
    owner.start();
    ASSERT_TRUE (runUntil ([] { return unitStats().erases > 0; }));
    EXPECT_EQ (unitStats().frames_by_code[1], 1u) << "identify was answered at the first attempt";
}

//==============================================================================
namespace
{
    using FrameCondition = std::function<bool (const juce::uint8* frame, size_t length)>;

    // An image whose first program command (an extended linear address and one data record)
    // has a frame that meets the condition: the data record is varied until it does.
    std::string imageWhoseFirstFrame (FrameCondition condition, std::function<std::vector<juce::uint8> (int attempt)> dataFor)
    {
        const auto ext = recordLine (4, 0, { 0x00, 0x01 });
        const auto rest = recordLine (0, 0x2100, { 0x10, 0x01, 0x04 }) + recordLine (1, 0, {});

        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            const auto first = recordLine (0, 0x2000, dataFor (attempt));

            juce::MemoryBlock bytes;
            bytes.loadFromHexString (juce::String (ext + first).removeCharacters (":"));
            juce::uint8 payload[FrameCodec::payloadScratchSize] { 3 };
            std::memcpy (payload + 1, bytes.getData(), bytes.getSize());

            juce::uint8 frame[FrameCodec::outFrameSize];
            juce::uint16 length = 0;

            if (FrameCodec::encodeFrame (payload, sizeof (payload), (juce::uint16) (1 + bytes.getSize()), frame, sizeof (frame), length)
                  && condition (frame, length))
                return ext + first + rest;
        }

        return {};
    }

    std::vector<juce::uint8> escapedBytes (int attempt)
    {
        return std::vector<juce::uint8> (40 + (size_t) attempt % 21, 0x10);
    }
}

TEST_F (BootLoaderTest, FramesLongerThanAReportGoAsConsecutiveReports)
{
    struct Case { const char* name; std::string image; juce::uint64 reports; };

    const std::vector<Case> cases {
        { "a DLE pair cut by the report boundary",
          imageWhoseFirstFrame ([] (const juce::uint8* f, size_t) { return f[64] == FrameCodec::dle && f[63] != FrameCodec::dle; },
                                [] (int attempt)
                                {
                                    std::vector<juce::uint8> data (60, 0x55);
                                    data[(size_t) attempt % 60] = 0x10;
                                    return data;
                                }), 2 },
        { "EOT alone in the last report",
          imageWhoseFirstFrame ([] (const juce::uint8*, size_t length) { return length == 66; },
                                [] (int attempt) { return std::vector<juce::uint8> (40 + (size_t) attempt % 12, (juce::uint8) (0x20 + attempt / 12)); }), 2 },
        { "three reports",
          imageWhoseFirstFrame ([] (const juce::uint8*, size_t length) { return length > 129; }, escapedBytes), 3 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_FALSE (c.image.empty()) << "no filler gives such a frame";
        SetUp();
        owner.reset();

        owner.start (catalogueWith (c.image));
        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; })) << owner.statuses.joinIntoString ("|");

        const auto stats = unitStats();
        EXPECT_EQ (stats.bad_crc_frames + stats.malformed_frames, 0u);
        EXPECT_EQ (stats.max_reports_per_frame, c.reports);
        EXPECT_EQ (stats.max_write_length, 65u);
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ c.image.data(), c.image.size() })));

        // Every write is one report, and every report but a frame's last is a whole one.
        size_t partialReports = 0;

        for (size_t i = 0; i < simunit_write_log_size(); ++i)
        {
            simunit_write_entry entry {};
            ASSERT_TRUE (simunit_get_write (i, &entry));

            if (entry.outcome == SIMUNIT_WRITE_PARTIAL)
            {
                EXPECT_EQ (entry.length, 65u) << "write " << i;
                ++partialReports;
                continue;
            }

            EXPECT_EQ (entry.outcome, SIMUNIT_WRITE_ACCEPTED) << "write " << i;
            EXPECT_EQ (entry.frame_reports, partialReports + 1) << "write " << i;
            partialReports = 0;
        }
    }
}

TEST_F (BootLoaderTest, AFrameWhoseSecondReportIsLostIsSentWholeAgain)
{
    // A report that ended in an escape would make the unit take the re-sent SOH as data.
    const auto image = imageWhoseFirstFrame ([] (const juce::uint8* frame, size_t length)
                                             {
                                                 bool escaped = false;

                                                 for (size_t i = 2; i < 65; ++i)
                                                     escaped = ! escaped && frame[i] == FrameCodec::dle;

                                                 return length > 65 && length <= 129 && ! escaped;
                                             },
                                             [] (int attempt)
                                             {
                                                 auto data = escapedBytes (attempt / 2);
                                                 data.insert (data.begin(), (size_t) attempt % 2, 0x55); // moves the cut
                                                 return data;
                                             });
    ASSERT_FALSE (image.empty());

    simunit_lose_write (4); // identify, erase, then the first program command's second report

    owner.start (catalogueWith (image));
    ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; })) << owner.statuses.joinIntoString ("|");

    const auto stats = unitStats();
    EXPECT_EQ (stats.lost_writes, 1u);
    EXPECT_EQ (stats.malformed_frames, 1u) << "the re-sent SOH abandons the frame that never ended";
    EXPECT_EQ (stats.bad_crc_frames, 0u);
    EXPECT_EQ (stats.frames_by_code[3], 2u);
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ image.data(), image.size() })));
}

//==============================================================================
TEST_F (BootLoaderTest, AnImageThatIsNotAllRecordsIsAFailureNotASuccess)
{
    const auto ext = recordLine (4, 0, { 0x00, 0x00 });
    const auto data = recordLine (0, 0x0100, { 1, 2, 3, 4, 5, 6, 7, 8 });
    const auto eof = recordLine (1, 0, {});
    const auto tooWide = recordLine (0, 0x0200, std::vector<juce::uint8> (600, 0x10)); // escaped, beyond the frame buffer

    struct Case { const char* name; std::string image; int programCommandsBeforeFailure; };

    const std::vector<Case> cases {
        { "a blank line", ext + data + "\r\n" + data + eof, 1 },
        { "a line without a colon", ext + data + data + "0000000001ff\r\n" + eof, 1 },
        { "a non-hexadecimal pair", ext + data + data + ":0000zz01ff\r\n" + eof, 1 },
        { "a line too long for the frame buffer", ext + data + tooWide + eof, 1 },
        { "no record at all", "\r\n", 0 },
    };

    for (const auto& c : cases)
    {
        SetUp();
        owner.reset();

        owner.start (catalogueWith (c.image));
        ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0 || owner.finishedPages > 0; })) << c.name;
        runFor (300);

        const auto stats = unitStats();
        EXPECT_EQ (owner.errorPages, 1) << c.name;
        EXPECT_EQ (owner.finishedPages, 0) << c.name;
        EXPECT_EQ (stats.frames_by_code[5], 0u) << c.name << ": the unit must not be started";
        EXPECT_EQ (stats.frames_by_code[3], (juce::uint64) c.programCommandsBeforeFailure) << c.name;
        EXPECT_EQ (owner.statuses[owner.statuses.size() - 1], "Not a valid hex file.") << c.name;
        EXPECT_LE (stats.max_write_length, 65u) << c.name;

        owner.controller.reset();
    }
}

//==============================================================================
TEST_F (BootLoaderTest, DestroyingTheControllerInAnyStageReleasesTheDevice)
{
    struct Case { const char* name; std::function<void()> arrange; std::function<bool()> stage; };

    const std::vector<Case> cases {
        { "waiting for a device", [] { simunit_set_present (0); }, [] { return true; } },
        { "identifying", [] { simunit_set_silent_after (0); }, [] { return unitStats().frames_by_code[1] > 0; } },
        { "programming", [] {}, [] { return unitStats().frames_by_code[3] > 100; } },
        { "inside a slow device write", [] { simunit_set_write_delay_ms (1500); }, [] { return unitStats().writes > 0; } },
    };

    for (const auto& c : cases)
    {
        SetUp();
        owner.reset();
        c.arrange();

        owner.start();
        ASSERT_TRUE (runUntil (c.stage)) << c.name;

        const auto before = juce::Time::getMillisecondCounterHiRes();
        owner.controller.reset();
        const auto took = juce::Time::getMillisecondCounterHiRes() - before;

        EXPECT_LT (took, 10000.0) << c.name << ": more than the device-write bound";
        EXPECT_EQ (unitStats().open_handles, 0u) << c.name;
        runFor (200);
        EXPECT_EQ (owner.finishedPages + owner.errorPages, 0) << c.name << ": nothing reported after destruction";
    }
}

//==============================================================================
// Answers that belong to an earlier stage must never pass for the end of the image.
namespace
{
    std::string imageOfDataLines (int dataLines)
    {
        auto text = recordLine (4, 0, { 0x00, 0x00 });

        for (int i = 0; i < dataLines; ++i)
            text += recordLine (0, (juce::uint16) (i * 16), std::vector<juce::uint8> (16, (juce::uint8) (0x80 | i))); // few escapes: two fit a report

        return text + recordLine (1, 0, {});
    }
}

TEST_F (BootLoaderTest, ALateIdentifyAnswerIsConfirmedAndItsCopysAnswerErasesNothing)
{
    // The unit answers identify after its time-out, so identify goes twice: the first answer
    // is confirmed by a third identify, and the answers that come after it while programming
    // belong to copies.
    const auto image = imageOfDataLines (600);
    simunit_set_code_delay_ms (1, 300);
    simunit_set_code_delay_ms (3, 2); // programming outlasts the last identify answer

    owner.start (catalogueWith (image));
    ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0 || owner.errorPages > 0; }));

    const auto stats = unitStats();
    EXPECT_GE (stats.frames_by_code[1], 3u) << "identify confirms the re-sent identify";
    ASSERT_EQ (stats.frames_by_code[2], 1u) << "a copy's identify answer erases nothing";
    EXPECT_EQ (owner.finishedPages, 1);
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ image.data(), image.size() }))) << "started on part of the image";
}

TEST_F (BootLoaderTest, AWorkerThatRunsLateTakesTheAnswerBeforeSendingAgain)
{
    // The host does not run for longer than a time-out (a busy or sleeping machine) while the
    // answer arrives: it finds the deadline passed and the answer there, and takes the answer
    // rather than send the command again.
    const auto image = imageOfDataLines (20); // 22 lines: commands 3 to 13 program it
    simunit_set_command_delay_ms (5, 100);
    simunit_stall_host_after (5, (unsigned) UpdateSession::attemptsOf (UpdateSession::program).timeoutMs + 500);

    owner.start (catalogueWith (image));
    ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0 || owner.errorPages > 0; }, 60000));

    const auto stats = unitStats();
    EXPECT_EQ (owner.finishedPages, 1);
    EXPECT_EQ (stats.frames_by_code[3], 11u) << "a command went again although its answer was there";
    EXPECT_EQ (stats.frames_by_code[1], 1u) << "nothing to confirm";
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ image.data(), image.size() })));
}

TEST_F (BootLoaderTest, AnIdentifyAnswerAfterTheLastRecordDoesNotEraseTheStartedUnit)
{
    // The answer to the last record sends startApplication at once, and once it is written
    // the update is over: an identify answer that follows, before or after the start, finds
    // nothing left to erase.
    const auto image = imageOfDataLines (4); // 6 lines: commands 3 to 5 program it, 6 starts it
    const juce::uint8 identifyAnswer[] = { 0x01, 0x04, 0x01 };

    for (const unsigned afterCommand : { 5u, 6u })
    {
        SetUp();
        owner.reset();
        simunit_inject_after_command (afterCommand, identifyAnswer, sizeof (identifyAnswer));

        owner.start (catalogueWith (image));
        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages > 0; })) << "after command " << afterCommand;
        runFor (300);

        const auto stats = unitStats();
        EXPECT_EQ (stats.frames_by_code[2], 1u) << "after command " << afterCommand;
        EXPECT_EQ (stats.frames_by_code[3], 3u) << "after command " << afterCommand;
        EXPECT_EQ (stats.frames_by_code[5], 1u) << "after command " << afterCommand;
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ image.data(), image.size() }))) << "after command " << afterCommand;
    }
}

TEST_F (BootLoaderTest, ARepeatedAnswerDoesNotCarryOnPastARefusedLine)
{
    // The first program answer comes twice: the first copy meets the bad line, the second
    // must not go on from behind it to the end of the image.
    const auto image = recordLine (4, 0, { 0x00, 0x00 }) + recordLine (0, 0, { 1, 2, 3, 4 })
                     + recordLine (0, 4, { 5, 6, 7, 8 }) + "0000000001ff\r\n"
                     + recordLine (0, 8, { 9, 10, 11, 12 }) + recordLine (1, 0, {});
    simunit_effect_command (SIMUNIT_REPEAT, 3);

    owner.start (catalogueWith (image));
    ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0; }));
    runFor (300);

    const auto stats = unitStats();
    EXPECT_EQ (owner.finishedPages, 0);
    EXPECT_EQ (stats.frames_by_code[3], 1u) << "nothing sent after the bad line";
    EXPECT_EQ (stats.frames_by_code[5], 0u) << "the unit must not be started";
}

namespace
{
    // After the error page the controller is inert: answers of every kind change nothing.
    void expectNothingMovesAfterTheErrorPage (RecordingOwner& owner)
    {
        const auto writes = unitStats().writes;
        const auto statuses = owner.statuses;

        for (const auto& answer : std::vector<std::vector<juce::uint8>> { { 0x01, 0x04, 0x01 }, { 0x02 }, { 0x03 }, { 0x04, 0x00, 0x00 }, { 0x05 } })
            simunit_inject (answer.data(), answer.size(), 0);

        runFor (500);

        EXPECT_EQ (unitStats().writes, writes) << "nothing is sent after the error page";
        EXPECT_EQ (unitStats().frames_by_code[5], 0u) << "a failed update never starts the unit";
        EXPECT_EQ (owner.statuses, statuses) << "no status after the error page";
        EXPECT_EQ (owner.errorPages, 1);
        EXPECT_EQ (owner.finishedPages, 0);
    }
}

// An answer in place of the expected one never leaves the user on a page without a button.
TEST_F (BootLoaderTest, AnAnswerOutOfTurnEndsOnAPageWithAButton)
{
    const auto image = imageOfDataLines (20); // 22 lines: commands 3 to 13 program it, 14 starts it

    struct Case
    {
        const char* name;
        std::function<void()> arrange;       // before the controller starts
        std::function<bool()> stage;         // when to send the answer out of turn; null: never
        std::vector<juce::uint8> answer;
        bool finishes;
        const char* statusSeen;
    };

    const auto codeWritten = [] (int code) { return [code] { return unitStats().frames_by_code[code] > 0; }; };

    const std::vector<Case> cases {
        { "an erase answer while identify is pending", [] { simunit_set_code_delay_ms (1, 1000); }, codeWritten (1),
          { 0x02 }, true, nullptr },
        { "an unknown answer while erase is pending", [] { simunit_set_code_delay_ms (2, 1000); }, codeWritten (2),
          { 0x07 }, false, "There was no response from device" },
        { "a program answer while erase is pending", [] { simunit_set_code_delay_ms (2, 1000); }, codeWritten (2),
          { 0x03 }, true, nullptr },
        { "a program answer after the image was exhausted",
          [] { const juce::uint8 a[] = { 0x03 }; simunit_inject_after_command (13, a, sizeof (a)); }, nullptr,
          {}, true, nullptr },
        { "a verify answer in place of a program answer",
          [] { simunit_set_wrong_code (4); simunit_effect_command (SIMUNIT_WRONG_CODE, 6); }, nullptr,
          {}, true, "CRC: " },
        { "a startApplication answer in place of a program answer",
          [] { simunit_set_wrong_code (5); simunit_effect_command (SIMUNIT_WRONG_CODE, 6); }, nullptr,
          {}, true, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetUp();
        owner.reset();
        c.arrange();

        owner.start (catalogueWith (image));

        if (c.stage != nullptr)
        {
            ASSERT_TRUE (runUntil (c.stage, 20000));
            simunit_inject (c.answer.data(), c.answer.size(), 0);
        }

        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages + owner.errorPages > 0; }, 60000));

        if (c.statusSeen != nullptr)
        {
            bool seen = false;

            for (const auto& status : owner.statuses)
                seen = seen || status.startsWith (c.statusSeen);

            EXPECT_TRUE (seen) << owner.statuses.joinIntoString ("|");
        }

        if (c.finishes)
        {
            EXPECT_EQ (owner.finishedPages, 1) << owner.statuses.joinIntoString ("|");
            EXPECT_TRUE (unitFlashEquals (flashDescribedBy ({ image.data(), image.size() })));
        }
        else
        {
            expectNothingMovesAfterTheErrorPage (owner);
            owner.controller.reset();
        }
    }
}

// Whichever way an update fails, the error page is the end of it.
TEST_F (BootLoaderTest, AfterTheErrorPageNothingMoves)
{
    const auto badImage = recordLine (4, 0, { 0x00, 0x00 }) + "\r\n" + recordLine (1, 0, {});

    const auto goodImage = catalogueWith (imageOfDataLines (20));

    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        FirmwareCatalogue catalogue;
    };

    const std::vector<Case> cases {
        { "no response", [] { simunit_set_silent_after (0); }, goodImage },
        { "an unknown answer", [] { simunit_effect_command (SIMUNIT_WRONG_CODE, 4); }, goodImage },
        { "a bad image", [] {}, catalogueWith (badImage) },
        { "a bootloader version without an image", [] { simunit_set_version (4, 2); }, FirmwareImages::forBootloaderVersion },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SetUp();
        owner.reset();
        c.arrange();
        owner.start (c.catalogue);

        ASSERT_TRUE (runUntil ([&] { return owner.finishedPages + owner.errorPages > 0; }, 60000));
        runFor (200);
        expectNothingMovesAfterTheErrorPage (owner);
        owner.controller.reset();
    }
}

//==============================================================================
// A unit that is gone fails every read at once. The update ends within a second with the
// no-response text and the error page, and the unit's path is not polled any more: the
// reads after the unplug stay few, however long the error page stays.
TEST_F (BootLoaderTest, AUnitUnpluggedMidProgrammingEndsTheUpdateAtOnceAndIsPolledNoMore)
{
    owner.start();
    ASSERT_TRUE (runUntil ([] { return unitStats().frames_by_code[3] > 200; }));

    simunit_unplug();
    const auto unpluggedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (runUntil ([&] { return owner.errorPages > 0; }));
    const auto secondsToErrorPage = (juce::Time::getMillisecondCounterHiRes() - unpluggedAt) / 1000.0;

    EXPECT_LT (secondsToErrorPage, 1.0) << "not a unit that merely went quiet";
    EXPECT_EQ (owner.statuses[owner.statuses.size() - 1], noResponse);

    const auto readsAtErrorPage = unitStats().reads_after_unplug;
    runFor (1000);
    const auto stats = unitStats();

    EXPECT_EQ (stats.reads_after_unplug, readsAtErrorPage) << "the unit's path is polled after the update ended";
    EXPECT_LT (stats.reads_after_unplug, 100u) << "the failed reads were not paced";
    EXPECT_EQ (stats.open_handles, 0u) << "the dead handle is closed with the update's end";
    EXPECT_EQ (owner.errorPages, 1);
}
