/*  The update through the real worker thread, hidapi (the simulated unit) and the adapter to
    JUCE: what those add to the core, whose decisions its scripts test on a virtual clock
    (UpdateProtocolTests.cpp, UnitSearchTests.cpp). Here: the device found, claimed, written in
    reports, read and released; what the owner hears and in which order; and that nothing
    moves once the update has ended or the controller has gone. */

#include "UpdateTestSupport.h"
#include "MessageThreadEnvironment.h"
#include "RecordingLog.h"
#include "UnitChecks.h"
#include "UnitClaim.h"

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <simunit_control.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using testsupport::catalogueWith;
    using testsupport::imageOfDataLines;
    using testsupport::recordLine;
    using testsupport::RecordingOwner;
    using testsupport::runUntil;
    using testsupport::unitFlashEquals;
    using testsupport::unitStats;
    using Reason = UpdateFailure::Reason;

    namespace texts = testsupport::texts;

    void runFor (int ms)
    {
        runUntil ([] { return false; }, ms);
    }

    // What the unit's flash must hold after an image.
    std::map<juce::uint32, juce::uint8> flashDescribedBy (const std::string& image)
    {
        return testsupport::flashDescribedBy (image.data(), image.size());
    }

    std::map<juce::uint32, juce::uint8> flashDescribedBy (const FirmwareImage& image)
    {
        return testsupport::flashDescribedBy (image.data, image.size);
    }

    // One update on a unit of its own: the unit as it was made, an owner that has heard
    // nothing; at its end the controller goes, and the device must be closed.
    struct FreshUpdate
    {
        explicit FreshUpdate (RecordingOwner::Destroys whenToDestroy = RecordingOwner::Destroys::atEitherPage)
            : owner (whenToDestroy)
        {
            simunit_reset();
        }

        ~FreshUpdate()
        {
            owner.controller.reset();
            EXPECT_EQ (unitStats().open_handles, 0u) << "the device was left open";
        }

        RecordingOwner owner;
    };

    // The image most cases update with: a few commands, none longer than a report.
    const std::string twentyLines = imageOfDataLines (20); // 22 lines: commands 3 to 13 program it, 14 starts it
}

static const auto* const messageThreadEnvironment = ::testing::AddGlobalTestEnvironment (new testsupport::MessageThreadEnvironment());

//==============================================================================
// Both embedded images, whole, through the thread: the unit ends up holding each, the owner
// hears the statuses and a rising progress before the page, and may destroy the controller
// from inside the page's call.
TEST (BootLoaderUpdate, UpdatesTheUnitWithTheImageOfItsBootloaderVersion)
{
    struct Case { juce::uint8 major, minor; int commands; };

    for (const auto& c : { Case { 4, 1, 3695 }, Case { 5, 1, 7030 } })
    {
        SCOPED_TRACE (juce::String (c.major) + "." + juce::String (c.minor));
        FreshUpdate update;
        auto& owner = update.owner;
        simunit_set_version (c.major, c.minor);
        simunit_set_code_delay_ms (2, 120); // erasing takes the unit a while, so its status is seen
        const auto image = FirmwareImages::forBootloaderVersion (c.major, c.minor);

        owner.start();
        ASSERT_TRUE (owner.waitForTheEnd (180000)) << owner.statuses.joinIntoString ("|");
        EXPECT_TRUE (owner.controller == nullptr) << "destroyed from inside the page's call";
        runFor (100);

        const auto stats = unitStats();
        EXPECT_EQ (owner.errorPages, 0);
        EXPECT_EQ (owner.finishedPages, 1);
        EXPECT_EQ (owner.callsAfterThePage + owner.callsWithoutController, 0) << "the page is the last call";
        EXPECT_EQ (stats.frames_by_code[3], (juce::uint64) c.commands);
        EXPECT_EQ (stats.frames_by_code[5], 1u) << "startApplication written once";
        EXPECT_EQ (stats.bad_crc_frames + stats.malformed_frames + stats.bad_checksum_records + stats.bad_program_payloads, 0u);
        EXPECT_LE (stats.max_write_length, 65u);
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy (image)));
        EXPECT_EQ (stats.close_calls, stats.open_calls);
        EXPECT_EQ (stats.exit_calls, 0u) << "the library is the program's to leave, not an update's";

        EXPECT_EQ (owner.statuses, juce::StringArray (juce::String ("Device connected"), texts::checkingDevice, texts::erasing, texts::programming));

        // The owner hears which firmware the unit's version takes, once, and that it is installed.
        ASSERT_EQ (owner.identified.size(), 1u);
        EXPECT_EQ (owner.identified[0].data, image.data);
        EXPECT_STREQ (owner.identified[0].model, image.model);
        EXPECT_EQ (owner.installed.data, image.data);
        EXPECT_STREQ (owner.installed.release, image.release);
        ASSERT_FALSE (owner.progress.isEmpty());
        EXPECT_EQ (owner.progress.getLast(), 1.0);

        for (int i = 1; i < owner.progress.size(); ++i)
            EXPECT_GT (owner.progress[i], owner.progress[i - 1]);
    }
}

//==============================================================================
// Through hidapi and the real clock: the link lists the unit again while it waits, finds a
// unit that appears later, and opens neither of two. When and how often is the core's, in
// its scripts; here, that the listing and the open reach the devices.
TEST (BootLoaderUpdate, TheLinkListsThroughHidapiFindsALateUnitAndOpensNeitherOfTwo)
{
    struct Case { const char* name; std::function<void()> arrange; bool updated; const char* logged; };

    const std::vector<Case> cases {
        { "a unit that appears 1 s into the wait", [] { simunit_appear_after_ms (1000); }, true,
          "Device found: vendor 0x04d8, product 0xf045, path simulated-unit:04d8:f045" },
        { "two units listed", [] { simunit_set_second_unit (1); }, false,
          "2 devices found with vendor 0x04d8, product 0xf045 (paths simulated-unit:04d8:f045/" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingLog log;
        FreshUpdate update;
        auto& owner = update.owner;
        c.arrange();

        owner.start (catalogueWith (twentyLines), &log);
        ASSERT_TRUE (owner.waitForTheEnd());

        const auto events = log.snapshot();
        EXPECT_TRUE (std::any_of (events.begin(), events.end(), [&] (const juce::String& e) { return e.startsWith (c.logged); }))
            << events.joinIntoString ("\n");

        if (c.updated)
        {
            EXPECT_EQ (owner.finishedPages, 1);
            EXPECT_GT (unitStats().enumerate_calls, 1u) << "found by a later listing";
            EXPECT_TRUE (unitFlashEquals (flashDescribedBy (twentyLines)));
            continue;
        }

        ASSERT_EQ (owner.failures.size(), 1u);
        EXPECT_EQ (owner.failures[0].reason, Reason::severalUnits);
        EXPECT_TRUE (owner.statuses.isEmpty());

        const auto atErrorPage = unitStats();
        runFor (500);
        const auto stats = unitStats();

        EXPECT_EQ (owner.errorPages, 1);
        EXPECT_EQ (stats.writes, 0u);
        EXPECT_EQ (stats.open_calls, 0u) << "neither unit is opened";
        EXPECT_EQ (stats.second_unit_opens, 0u);
        EXPECT_EQ (stats.enumerate_calls, atErrorPage.enumerate_calls) << "listed again after the error page";
    }
}

namespace
{
    juce::String unitPath()
    {
        auto* list = hid_enumerate (BootLoader::vendorIdOfUnit, BootLoader::productIdOfUnit);
        const auto path = juce::String (list != nullptr ? list->path : "");
        hid_free_enumeration (list);
        return path;
    }

    // Another process that holds a lock on a claim's file: exclusive, as a second copy of the
    // program does while it updates the unit; or, as another user who made the file first
    // (in a shared directory, where that user may), shared, on a file that we may only read.
    struct ClaimHeldElsewhere
    {
        enum class By { anotherCopy, anotherUser };

        ClaimHeldElsewhere (const juce::File& file, By by)
        {
            const auto script = "import fcntl, os, pwd, sys, time\n"
                                "if sys.argv[2] == 'user':\n"
                                "    nobody = pwd.getpwnam('nobody')\n"
                                "    os.setgid(nobody.pw_gid)\n"
                                "    os.setuid(nobody.pw_uid)\n"
                                "    f = open(sys.argv[1], 'a+')\n"
                                "    os.chmod(sys.argv[1], 0o644)\n"
                                "    fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                                "else:\n"
                                "    f = open(sys.argv[1], 'a+')\n"
                                "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                                "print('held', flush=True)\n"
                                "time.sleep(600)\n";

            started = holder.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName(),
                                                        by == By::anotherUser ? "user" : "copy" });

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

TEST (BootLoaderUpdate, AUnitClaimedByAnotherProcessIsLeftAloneUntilThatProcessIsKilled)
{
    {
        FreshUpdate update;
        auto& owner = update.owner;
        ClaimHeldElsewhere otherCopy (UnitClaim::claimDirectory().getChildFile (UnitClaim::nameFor (unitPath())),
                                      ClaimHeldElsewhere::By::anotherCopy);
        ASSERT_TRUE (otherCopy.held);

        owner.start (catalogueWith (twentyLines));
        ASSERT_TRUE (owner.waitForTheEnd());
        ASSERT_EQ (owner.failures.size(), 1u);
        EXPECT_EQ (owner.failures[0].reason, Reason::unitInUse);

        runFor (300);
        EXPECT_EQ (unitStats().writes, 0u);
        EXPECT_EQ (unitStats().open_calls, 0u);

        // Killed: the system drops its claim with it.
    }

    FreshUpdate update;
    update.owner.start (catalogueWith (twentyLines));
    ASSERT_TRUE (update.owner.waitForTheEnd());
    EXPECT_EQ (update.owner.finishedPages, 1);
}

// The claim's file was once /var/tmp/<name>-<user>, where any user may create that name
// first and lock it: the unit stayed "in use" for as long as they liked. Such a file, made
// and held by another user, must not keep the unit from us now.
TEST (BootLoaderUpdate, AClaimFileThatAnotherUserMadeAtTheOldPlaceBlocksNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can act as another user";

    FreshUpdate update;
    const auto oldPlace = juce::File ("/var/tmp").getChildFile (UnitClaim::nameFor (unitPath()) + "-"
                                                                + juce::File::createLegalFileName (juce::SystemStats::getLogonName()));
    oldPlace.deleteFile();

    {
        ClaimHeldElsewhere otherUser (oldPlace, ClaimHeldElsewhere::By::anotherUser);
        ASSERT_TRUE (otherUser.held);

        struct stat info;
        ASSERT_EQ (stat (oldPlace.getFullPathName().toRawUTF8(), &info), 0);
        ASSERT_NE (info.st_uid, 0u) << "made by another user";
        ASSERT_EQ (info.st_mode & 0777, 0644u) << "which we may only read";

        update.owner.start (catalogueWith (twentyLines));
        ASSERT_TRUE (update.owner.waitForTheEnd());
        EXPECT_EQ (update.owner.finishedPages, 1);
        EXPECT_TRUE (update.owner.failures.empty());
    }

    oldPlace.deleteFile();
}

//==============================================================================
namespace
{
    // After the error page the controller is inert: answers of every kind change nothing,
    // and the device is closed.
    void expectNothingMovesAfterTheErrorPage (RecordingOwner& owner)
    {
        const auto writes = unitStats().writes;
        const auto statuses = owner.statuses;

        for (const auto& answer : std::vector<std::vector<juce::uint8>> { { 0x01, 0x04, 0x01 }, { 0x02 }, { 0x03 }, { 0x04, 0x00, 0x00 }, { 0x05 } })
            simunit_inject (answer.data(), answer.size(), 0);

        runFor (500);

        EXPECT_EQ (unitStats().writes, writes) << "nothing is sent after the error page";
        EXPECT_EQ (unitStats().frames_by_code[5], 0u) << "a failed update never starts the unit";
        EXPECT_EQ (unitStats().open_handles, 0u) << "the device is closed once the update has ended";
        EXPECT_EQ (owner.statuses, statuses) << "no status after the error page";
        EXPECT_EQ (owner.errorPages, 1);
        EXPECT_EQ (owner.finishedPages, 0);
        EXPECT_EQ (owner.callsAfterThePage, 0);
    }
}

// Whichever way an update fails, the error page, with its reason, is the end of it: even
// a controller its owner keeps reports nothing more and sends nothing.
TEST (BootLoaderUpdate, AfterTheErrorPageNothingMoves)
{
    const auto badImage = recordLine (4, 0, { 0x00, 0x00 }) + "\r\n" + recordLine (1, 0, {});

    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::string image;
        Reason reason;
        const char* version;
    };

    const std::vector<Case> cases {
        { "an unknown answer", [] { simunit_effect_command (SIMUNIT_WRONG_CODE, 4); }, twentyLines, Reason::noResponse, "" },
        { "a bad image", [] {}, badImage, Reason::badImage, "" },
        { "a bootloader version without an image", [] { simunit_set_version (4, 2); }, twentyLines, Reason::noFirmwareForVersion, "4.2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FreshUpdate update (RecordingOwner::Destroys::never);
        auto& owner = update.owner;
        c.arrange();
        owner.start (catalogueWith (c.image));

        ASSERT_TRUE (owner.waitForTheEnd());
        ASSERT_EQ (owner.failures.size(), 1u);
        EXPECT_EQ (owner.failures[0].reason, c.reason);
        EXPECT_EQ (owner.failures[0].bootloaderVersion, juce::String (c.version));
        EXPECT_EQ (owner.identified.size(), c.reason == Reason::noFirmwareForVersion ? 0u : 1u)
            << "a unit is identified by a version that has firmware";

        runFor (200);
        expectNothingMovesAfterTheErrorPage (owner);
    }
}

// The owner may destroy the controller from inside the error page's call as well.
TEST (BootLoaderUpdate, TheOwnerMayDestroyTheControllerFromInsideTheErrorPage)
{
    FreshUpdate update (RecordingOwner::Destroys::atEitherPage);
    auto& owner = update.owner;
    simunit_effect_command (SIMUNIT_WRONG_CODE, 4);

    owner.start (catalogueWith (twentyLines));
    ASSERT_TRUE (owner.waitForTheEnd());
    EXPECT_TRUE (owner.controller == nullptr);
    EXPECT_EQ (unitStats().open_handles, 0u);

    const juce::uint8 programAnswer[] = { 0x03 };
    simunit_inject (programAnswer, sizeof (programAnswer), 0);
    runFor (300);

    EXPECT_EQ (owner.errorPages, 1);
    EXPECT_EQ (owner.callsAfterThePage + owner.callsWithoutController, 0);
}

//==============================================================================
// A unit that stops answering, or answers what it was not asked, must not leave the user on
// a page without a button: the no-response text, then the error page, and nothing more is
// sent. RETRY (a new controller) then updates the unit.
TEST (BootLoaderUpdate, AnUpdateWithoutAnswersEndsOnTheErrorPageAndRetrySucceeds)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange, heal;
        Reason reason;
    };

    // Silence is waited out in the session's scripts on a virtual clock, once through the
    // thread (UpdateLogEvents) and in the real program end to end; here the ways that end
    // an update at once.
    const std::vector<Case> cases {
        { "unplugged while programming", [] { simunit_set_unplug_after (8); },
          [] { simunit_set_unplug_after (-1); simunit_plug_in(); }, Reason::unitGone },
        { "an answer with an unknown code", [] { simunit_set_wrong_code (6); simunit_effect_command (SIMUNIT_WRONG_CODE, 8); },
          [] { simunit_reset(); }, Reason::noResponse },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FreshUpdate update;
        auto& owner = update.owner;
        c.arrange();

        owner.start (catalogueWith (twentyLines));
        ASSERT_TRUE (owner.waitForTheEnd()) << owner.statuses.joinIntoString ("|");

        EXPECT_EQ (owner.finishedPages, 0);
        ASSERT_EQ (owner.failures.size(), 1u);
        EXPECT_EQ (owner.failures[0].reason, c.reason);
        EXPECT_EQ (owner.lastStatus(), texts::noResponse) << "the reason stays the last status";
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
        owner.errorPages = 0;
        owner.start (catalogueWith (twentyLines));
        ASSERT_TRUE (owner.waitForTheEnd()) << owner.statuses.joinIntoString ("|");
        EXPECT_EQ (owner.finishedPages, 1);
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy (twentyLines)));
    }
}

// A unit that is gone fails every read at once. The update ends within a second with the
// no-response text and the error page, and the unit's path is not polled any more: the
// reads after the unplug stay few, however long the error page stays.
TEST (BootLoaderUpdate, AUnitUnpluggedMidProgrammingEndsTheUpdateAtOnceAndIsPolledNoMore)
{
    FreshUpdate update;
    auto& owner = update.owner;
    owner.start();
    ASSERT_TRUE (runUntil ([] { return unitStats().frames_by_code[3] > 200; }));

    simunit_unplug();
    const auto unpluggedAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (owner.waitForTheEnd());
    const auto secondsToErrorPage = (juce::Time::getMillisecondCounterHiRes() - unpluggedAt) / 1000.0;

    EXPECT_LT (secondsToErrorPage, 1.0) << "not a unit that merely went quiet";
    EXPECT_EQ (owner.errorPages, 1);
    EXPECT_EQ (owner.lastStatus(), texts::noResponse);

    const auto readsAtErrorPage = unitStats().reads_after_unplug;
    runFor (1000);
    const auto stats = unitStats();

    EXPECT_EQ (stats.reads_after_unplug, readsAtErrorPage) << "the unit's path is polled after the update ended";
    EXPECT_LT (stats.reads_after_unplug, 100u) << "the failed reads were not paced";
    EXPECT_EQ (stats.open_handles, 0u) << "the dead handle is closed with the update's end";
    EXPECT_EQ (owner.errorPages, 1);
}

//==============================================================================
TEST (BootLoaderUpdate, DestroyingTheControllerInAnyStageReleasesTheDevice)
{
    struct Case { const char* name; std::function<void()> arrange; std::function<bool()> stage; };

    const std::vector<Case> cases {
        { "waiting for a device", [] { simunit_set_present (0); }, [] { return true; } },
        { "identifying", [] { simunit_set_silent_after (0); }, [] { return unitStats().frames_by_code[1] > 0; } },
        { "programming", [] {}, [] { return unitStats().frames_by_code[3] > 100; } },
        { "inside a slow device write", [] { simunit_set_write_delay_ms (500); }, [] { return unitStats().writes > 0; } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FreshUpdate update;
        auto& owner = update.owner;
        c.arrange();

        owner.start();
        ASSERT_TRUE (runUntil (c.stage));

        const auto before = juce::Time::getMillisecondCounterHiRes();
        owner.controller.reset();
        const auto took = juce::Time::getMillisecondCounterHiRes() - before;

        EXPECT_LT (took, 10000.0) << "more than the device-write bound";
        EXPECT_EQ (unitStats().open_handles, 0u);
        runFor (200);
        EXPECT_FALSE (owner.ended()) << "nothing reported after destruction";
        EXPECT_EQ (owner.callsWithoutController, 0);
    }
}

// A controller destroyed in the middle of an answer's escape must not spoil the first answer
// the next one reads.
TEST (BootLoaderUpdate, ANewControllerReadsItsFirstAnswerCleanlyAfterAnAnswerCutInItsEscape)
{
    {
        FreshUpdate update;
        simunit_set_silent_after (0);
        update.owner.start (catalogueWith (twentyLines));
        ASSERT_TRUE (runUntil ([] { return unitStats().frames_by_code[1] > 0; }));

        // One whole input report whose last byte is an unescaped DLE.
        std::vector<juce::uint8> cutAnswer (SIMUNIT_REPORT_SIZE, 0x20);
        cutAnswer.front() = FrameCodec::soh;
        cutAnswer.back() = FrameCodec::dle;
        simunit_inject_raw (cutAnswer.data(), cutAnswer.size(), 0);
        ASSERT_TRUE (runUntil ([] { return unitStats().reports_pending == 0; }));
        runFor (20);
    }

    FreshUpdate update;
    update.owner.start (catalogueWith (twentyLines));
    ASSERT_TRUE (runUntil ([] { return unitStats().erases > 0; }));
    EXPECT_EQ (unitStats().frames_by_code[1], 1u) << "identify was answered at the first attempt";
}

//==============================================================================
// The host does not run for longer than a time-out (a busy or sleeping machine) while the
// answer arrives: the worker finds the deadline passed and the answer there, and takes the
// answer rather than send the command again. Identify's short time-out shows it.
TEST (BootLoaderUpdate, AWorkerThatRunsLateTakesTheAnswerBeforeSendingAgain)
{
    FreshUpdate update;
    auto& owner = update.owner;
    simunit_set_command_delay_ms (1, 100);
    simunit_stall_host_after (1, (unsigned) CommandTable::attemptsOf (CommandTable::identify).timeoutMs + 500);

    owner.start (catalogueWith (twentyLines));
    ASSERT_TRUE (owner.waitForTheEnd());

    const auto stats = unitStats();
    EXPECT_EQ (owner.finishedPages, 1);
    EXPECT_EQ (stats.frames_by_code[1], 1u) << "identify went again although its answer was there";
    EXPECT_EQ (stats.frames_by_code[3], 11u);
    EXPECT_TRUE (unitFlashEquals (flashDescribedBy (twentyLines)));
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

TEST (BootLoaderUpdate, FramesLongerThanAReportGoAsConsecutiveReports)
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
        FreshUpdate update;
        auto& owner = update.owner;

        owner.start (catalogueWith (c.image));
        ASSERT_TRUE (owner.waitForTheEnd()) << owner.statuses.joinIntoString ("|");
        EXPECT_EQ (owner.finishedPages, 1);

        const auto stats = unitStats();
        EXPECT_EQ (stats.bad_crc_frames + stats.malformed_frames, 0u);
        EXPECT_EQ (stats.max_reports_per_frame, c.reports);
        EXPECT_EQ (stats.max_write_length, 65u);
        EXPECT_TRUE (unitFlashEquals (flashDescribedBy (c.image)));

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
