/*  The soak: many updates in a row through the simulated unit, each with faults drawn from
    a seeded random generator, some controllers destroyed at random moments. Every update
    must end as its scenario says, nothing may hang, the unit is never started on a bad or
    incomplete image, and neither memory nor threads may grow from update to update.

        soak_tests [--seed N] [--updates N]

    The seed is printed first; the same seed draws the same scenarios again.
*/
#include "UnitChecks.h"
#include "UpdateScenario.h"
#include "UpdateTestSupport.h"

#include <simunit_control.h>
#include <hidapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <unistd.h>
#include <map>

namespace
{
    // What the owner must have seen by its page, taken inside the page's call.
    struct AtThePage
    {
        juce::uint64 writesAtErrorPage = 0, startsAtFinish = 0;
        bool unitHeldImageAtFinish = false;
    };

    using testsupport::runUntil;
    using testsupport::unitStats;

    // A number from the process's status file, such as "VmRSS:" (in kB) or "Threads:".
    long processStatus (const std::string& field)
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind (field, 0) == 0)
                return std::stol (line.substr (field.size()));

        return 0;
    }

    long residentKilobytes()    { return processStatus ("VmRSS:"); }
    int threadCount()           { return (int) processStatus ("Threads:"); }

    // Bytes held from malloc, in every arena: exact, unlike the resident size.
    long heapBytesInUse()
    {
        return (long) mallinfo2().uordblks;
    }

    // The simulated unit keeps every handle it gave out, so that late use of one is counted:
    // what that costs per update (one listing, one handle) is measured here and allowed for.
    long heapBytesKeptByTheUnitPerHandle()
    {
        simunit_reset();
        const auto before = heapBytesInUse();
        const int handles = 200;

        for (int i = 0; i < handles; ++i)
        {
            auto* list = hid_enumerate (SIMUNIT_VENDOR_ID, SIMUNIT_PRODUCT_ID);
            auto* device = list != nullptr ? hid_open_path (list->path) : nullptr;
            hid_free_enumeration (list);

            if (device != nullptr)
                hid_close (device);
        }

        simunit_reset();
        return std::max (0L, (heapBytesInUse() - before) / handles);
    }

    struct Outcome
    {
        const char* ending = "";     // no allocation: the heap is measured around an update
        juce::StringArray failures;
        double seconds = 0;
        juce::uint64 framesOverSeveralReports = 0;
    };

    Outcome runUpdate (const UpdateScenario& scenario)
    {
        Outcome outcome;
        auto fail = [&outcome] (const juce::String& what) { outcome.failures.add (what); };

        simunit_reset();
        scenario.arrangeUnit();

        const auto firmware = scenario.imageText.empty()
                                ? FirmwareImages::forBootloaderVersion (scenario.major, scenario.minor)
                                : FirmwareImage { scenario.imageText.data(), scenario.imageText.size() };
        const auto flash = testsupport::flashDescribedBy (firmware.data, firmware.size);

        const auto catalogue = scenario.imageText.empty() ? FirmwareCatalogue (FirmwareImages::forBootloaderVersion)
                                                          : testsupport::catalogueWith (scenario.imageText);

        // As the wizard: the controller goes from inside the finished page's call, and stays
        // a while after the error page.
        testsupport::RecordingOwner owner;
        AtThePage atThePage;
        owner.onPage = [&] (bool succeeded)
        {
            const auto stats = unitStats();

            if (succeeded)
            {
                atThePage.startsAtFinish = stats.frames_by_code[5];
                atThePage.unitHeldImageAtFinish = testsupport::unitFlashEquals (flash);
            }
            else
            {
                atThePage.writesAtErrorPage = stats.writes;
            }
        };

        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto elapsedMs = [start] { return juce::Time::getMillisecondCounterHiRes() - start; };

        owner.start (catalogue);

        // Every update ends on a page. Generous: the slowest failure is a program command's
        // three attempts waited out (15 s), and a real image takes seconds to program.
        const int bound = scenario.imageText.empty() ? 300000 : 90000;
        bool destroyedEarly = false;

        const bool ended = runUntil ([&]
        {
            if (owner.finishedPages > 0 || owner.errorPages > 0)
                return true;

            destroyedEarly = scenario.destroyAfterMs >= 0 && elapsedMs() >= scenario.destroyAfterMs;
            return destroyedEarly;
        }, bound);

        if (! ended)
            fail ("hung: no page within " + juce::String (bound / 1000) + " s");

        // A little longer, as the wizard would keep a failed controller; then destroy it.
        if (owner.controller != nullptr && scenario.destroyAfterMs < 0)
            runUntil ([] { return false; }, 200);

        const auto destroyStart = juce::Time::getMillisecondCounterHiRes();
        owner.controller.reset();

        if (juce::Time::getMillisecondCounterHiRes() - destroyStart > 10000.0)
            fail ("destroying the controller took longer than the device-write bound");

        runUntil ([] { return false; }, 20);
        outcome.seconds = elapsedMs() / 1000.0;
        outcome.framesOverSeveralReports = unitStats().frames_over_several_reports;

        const auto stats = unitStats();

        // What must hold whatever happened.
        if (owner.callsWithoutController > 0)
            fail ("the owner was told something after the controller was gone");

        if (stats.open_handles != 0)
            fail ("the device was left open");

        if (stats.bad_crc_frames + stats.malformed_frames + stats.oversize_writes + stats.wrong_report_id_writes
              + stats.bad_checksum_records + stats.bad_program_payloads + stats.unknown_commands > 0)
            fail ("the controller wrote a bad frame, record or command");

        if (owner.finishedPages > 1)
            fail ("finished twice");

        if (owner.finishedPages > 0 && ! (scenario.goodImage && scenario.supportedVersion))
            fail ("finished with a bad image or a version without firmware");

        if (owner.finishedPages > 0 && ! atThePage.unitHeldImageAtFinish)
            fail ("finished, but the unit's flash does not equal the image");

        if (owner.finishedPages > 0 && atThePage.startsAtFinish == 0)
            fail ("finished before the unit was started");

        if (owner.finishedPages + owner.errorPages > 1)
            fail ("more than one ending");

        if (owner.errorPages > 0 && stats.writes != atThePage.writesAtErrorPage)
            fail ("the controller wrote to the unit after its error page");

        if (owner.callsAfterThePage > 0)
            fail ("a status, progress or page after the page");

        if (! scenario.goodImage && stats.frames_by_code[5] > 0)
            fail ("the unit was started after a bad image");

        if (! scenario.goodImage && stats.frames_by_code[2] > 0)
            fail ("a bad image was erased");

        if (! scenario.supportedVersion && stats.frames_by_code[2] > 0)
            fail ("a unit without firmware for its version was erased");

        if (std::any_of (owner.progress.begin(), owner.progress.end(), [] (double p) { return p > 1.0; }))
            fail ("progress beyond 1");

        // How this update had to end.
        outcome.ending = owner.finishedPages > 0 ? "finished page"
                       : owner.errorPages > 0 ? "error page"
                       : owner.statuses.contains (testsupport::texts::noResponse) ? "no response"
                       : destroyedEarly ? "destroyed"
                       : "stalled";

        switch (scenario.ending)
        {
            case UpdateScenario::Ending::finished:
                if (owner.finishedPages != 1)
                    fail ("expected the finished page, got: " + juce::String (outcome.ending));
                break;

            case UpdateScenario::Ending::errorPage:
                if (owner.errorPages == 0 || owner.finishedPages > 0)
                    fail ("expected the error page, got: " + juce::String (outcome.ending));
                else if (! scenario.goodImage && ! owner.statuses.contains (testsupport::texts::badImage))
                    fail ("a bad image without the text \"Not a valid hex file.\"");
                break;

            case UpdateScenario::Ending::noResponse:
                if (! owner.statuses.contains (testsupport::texts::noResponse) || owner.errorPages == 0 || owner.finishedPages > 0
                      || stats.frames_by_code[5] > 0)
                    fail ("expected the no-response text, then the error page, got: " + juce::String (outcome.ending));
                break;

            case UpdateScenario::Ending::any:
                break;
        }

        return outcome;
    }

    // A sanitizer's allocator neither feeds mallinfo2 nor frees at once (AddressSanitizer
    // keeps freed memory in quarantine), so memory is compared only without one; under
    // AddressSanitizer its leak check at exit takes the place of the comparison.
    constexpr bool memoryIsComparable()
    {
       #if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
        return false;
       #elif defined (__has_feature)
        #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
        return false;
        #else
        return true;
        #endif
       #else
        return true;
       #endif
    }

    // glibc's per-thread cache keeps freed chunks that mallinfo2 counts as in use, so the
    // heap count drifts with what the cache happens to hold. Without it the count is exact:
    // the soak starts itself again with the cache turned off.
    void runWithoutAllocatorCache (char** argv)
    {
        const char* const setting = "glibc.malloc.tcache_count=0";
        const auto* current = std::getenv ("GLIBC_TUNABLES");

        if (! memoryIsComparable() || (current != nullptr && std::strstr (current, setting) != nullptr))
            return;

        const std::string tunables = current != nullptr && *current != 0 ? std::string (current) + ":" + setting : setting;
        setenv ("GLIBC_TUNABLES", tunables.c_str(), 1);
        execv ("/proc/self/exe", argv);
        std::perror ("soak: could not start again without the allocator's cache");
    }

    long median (std::vector<long> values)
    {
        if (values.empty())
            return 0;

        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }
}

int main (int argc, char** argv)
{
    runWithoutAllocatorCache (argv);

    juce::uint64 seed = (juce::uint64) juce::Time::currentTimeMillis();
    int updates = 80;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String option (argv[i]), value (argv[i + 1]);

        if (option == "--seed")
            seed = (juce::uint64) value.getLargeIntValue();
        else if (option == "--updates")
            updates = juce::jmax (3, value.getIntValue());
    }

    std::printf ("soak: seed %llu, %d updates (again: soak_tests --seed %llu --updates %d)\n",
                 (unsigned long long) seed, updates, (unsigned long long) seed, updates);
    std::fflush (stdout);

    juce::MessageManager::getInstance();
    std::mt19937_64 random (seed);

    const auto soakStart = juce::Time::getMillisecondCounterHiRes();
    const auto unitBytesPerHandle = heapBytesKeptByTheUnitPerHandle();
    int failedUpdates = 0, baselineThreads = 0;
    long heapGrowth = 0, handlesGivenOut = 0;
    std::map<juce::String, int> endings;
    juce::uint64 framesOverSeveralReports = 0;
    std::vector<long> resident;

    for (int i = 0; i < updates; ++i)
    {
        const auto scenario = UpdateScenario::draw (random, i, updates);

        // The heap is measured around the update, with the unit's log and flash model of
        // the update gone (they are no part of the program).
        simunit_reset();
        const auto heapBefore = heapBytesInUse();
        auto outcome = runUpdate (scenario);
        const auto handles = (long) unitStats().open_calls;
        simunit_reset();
        const auto heapAfter = heapBytesInUse();

        // After the two real images, which bring every buffer to its largest size.
        if (i >= 2 && outcome.failures.isEmpty())
        {
            heapGrowth += heapAfter - heapBefore;
            handlesGivenOut += handles;
        }

        // A worker that did not end shows as one thread more than after the first update.
        const auto threads = threadCount();

        if (i == 0)
            baselineThreads = threads;
        else if (threads > baselineThreads && ! runUntil ([&] { return threadCount() <= baselineThreads; }))
            outcome.failures.add ("threads grew from " + juce::String (baselineThreads) + " to " + juce::String (threadCount()));

        resident.push_back (residentKilobytes());
        ++endings[outcome.ending];
        framesOverSeveralReports += outcome.framesOverSeveralReports;

        std::printf ("update %d: %s -> %s in %.2f s; heap %+ld bytes, %ld kB resident%s\n", i, scenario.describe().toRawUTF8(),
                     outcome.ending, outcome.seconds, heapAfter - heapBefore, resident.back(),
                     outcome.failures.isEmpty() ? "" : "  FAILED");

        for (auto& failure : outcome.failures)
            std::printf ("    %s\n", failure.toRawUTF8());

        std::fflush (stdout);
        failedUpdates += outcome.failures.isEmpty() ? 0 : 1;
    }

    std::printf ("\nsoak: %d updates in %.0f s (seed %llu):", updates,
                 (juce::Time::getMillisecondCounterHiRes() - soakStart) / 1000.0, (unsigned long long) seed);

    for (auto& [ending, count] : endings)
        std::printf (" %d %s,", count, ending.toRawUTF8());

    std::printf ("\nsoak: %llu program frames took more than one output report\n", (unsigned long long) framesOverSeveralReports);

    // Memory must not grow with the number of updates. Exact: what the heap holds more after
    // all the updates than before them, less what the simulated unit keeps of each handle it
    // gave out (so that late use of one is counted). Coarse: the resident size over the last
    // fifth of the updates against the fifth after the two real images.
    int memoryFailures = 0;

    if (memoryIsComparable() && updates >= 10)
    {
        const long allowedHeapGrowth = handlesGivenOut * unitBytesPerHandle + 4 * 1024;
        const bool heapGrew = heapGrowth > allowedHeapGrowth;
        std::printf ("soak: heap grew by %ld bytes over the updates, %ld allowed (%ld handles of %ld bytes kept by "
                     "the simulated unit, and 4 kB)%s\n", heapGrowth, allowedHeapGrowth, handlesGivenOut,
                     unitBytesPerHandle, heapGrew ? "  FAILED: memory grew" : "");

        const auto fifth = std::max (2, updates / 5);
        const auto early = median ({ resident.begin() + 2, resident.begin() + 2 + fifth });
        const auto late = median ({ resident.end() - fifth, resident.end() });
        const long allowedResidentGrowth = 4096;
        const bool residentGrew = late - early > allowedResidentGrowth;
        std::printf ("soak: resident size %ld kB early, %ld kB late (allowed growth %ld kB)%s\n", early, late,
                     allowedResidentGrowth, residentGrew ? "  FAILED: memory grew" : "");

        memoryFailures = (heapGrew ? 1 : 0) + (residentGrew ? 1 : 0);
    }
    else
    {
        std::printf ("soak: memory not compared under a sanitizer (its allocator keeps freed memory; "
                     "AddressSanitizer reports leaks at exit)\n");
    }

    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();

    const auto failed = failedUpdates + memoryFailures;
    std::printf ("soak: %d passed, %d failed\n", updates - failedUpdates, failed);
    return failed == 0 ? 0 : 1;
}
