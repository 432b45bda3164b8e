/*
 * Plays a USB HID bootloader in memory so that a program can be tested through hidapi's functions
 * without hardware. Written reports are assembled into frames, each sound frame runs as a command
 * on the flash model, and its answer is queued with a due time until a read collects it. Settings
 * can lose, delay, corrupt or hold back traffic on the way. One mutex guards all of this state,
 * and functions ending in Locked expect it to be held. Reports are only requested under that mutex
 * and written to disk after it is released.
 */
#include "SimulatedUnit.h"

#include "UnitControlFile.h"
#include "UnitFrameCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <thread>

#ifdef _WIN32
 #include <windows.h>
#else
 #include <unistd.h>
#endif

namespace simunit
{

namespace
{
    // hidapi hands these out through non-const pointers; nobody may write to them.
    // The unit's path names the process: the program claims a unit by its path,
    // and a test's unit must not look claimed by the program of another test running beside
    // it. Copies of the program that are to share one unit get the same path through
    // TARROWIND_SIM_PATH.
    char* unitPath()
    {
        static char path[256] {};
        // The static initialiser runs once, even when several threads arrive together, so the path
        // stays the same for the whole process and a later change of the variable has no effect.
        static const bool made = []
        {
            const auto* given = std::getenv ("TARROWIND_SIM_PATH");

           #ifdef _WIN32
            const auto processId = (unsigned long) GetCurrentProcessId();
           #else
            const auto processId = (unsigned long) getpid();
           #endif

            // An empty variable counts as not set. Process 1234 then gets
            // "simulated-unit:04d8:f045/1234". A given path longer than 255 characters is cut by
            // snprintf.
            if (given != nullptr && *given != 0)
                std::snprintf (path, sizeof (path), "%s", given);
            else
                std::snprintf (path, sizeof (path), "simulated-unit:04d8:f045/%lu", processId);

            return true;
        }();

        (void) made;
        return path;
    }

    // openPath() recognises this path only to count the attempt; it never leads to a handle.
    char secondPathText[] = "simulated-unit-2:04d8:f045";
    wchar_t manufacturerText[] = L"Quorvelline";
    wchar_t productText[] = L"Bootloader (simulated)";
    wchar_t serialText[] = L"SIM0001";

    // One byte more than a report, for the report ID that hidapi expects in front of the data.
    constexpr size_t maxWriteLength = SIMUNIT_REPORT_SIZE + 1;

    // Serves both list nodes and handles. The strings are shared static storage, so deleting a
    // hid_device_info must not free them.
    void fillInfo (hid_device_info& info)
    {
        info = {};
        info.path = unitPath();
        info.vendor_id = SIMUNIT_VENDOR_ID;
        info.product_id = SIMUNIT_PRODUCT_ID;
        info.serial_number = serialText;
        info.release_number = 0x0100;
        info.manufacturer_string = manufacturerText;
        info.product_string = productText;
        info.usage_page = 0xff00;
        info.usage = 0x0001;
        info.interface_number = 0;
        info.next = nullptr;
        info.bus_type = HID_API_BUS_USB;
    }

    std::chrono::milliseconds milliseconds (unsigned ms)
    {
        return std::chrono::milliseconds (ms);
    }
}

// The first caller constructs the unit. Initialisation of a function's static is thread-safe, so
// two threads making their first hidapi call together still share one unit.
SimulatedUnit& SimulatedUnit::getInstance()
{
    // Never destroyed: the program's worker may still call hidapi while the process exits.
    static auto* instance = new SimulatedUnit();
    return *instance;
}

SimulatedUnit::SimulatedUnit()
    : resetTime (Clock::now())
{
   #ifdef _WIN32
    // FALSE twice: the event is auto-reset and starts unsignalled.
    readWakeEvent = CreateEventW (nullptr, FALSE, FALSE, nullptr);
   #endif

   #if SIMUNIT_READS_ENVIRONMENT
    settings.applyEnvironment();

    // The callback keeps a plain this pointer, which stays valid because the instance is never
    // destroyed.
    if (! settings.controlPath.empty())
        UnitControlFile::watch (settings.controlPath, [this] (const std::string& line) { handleControlLine (line); });

    // atexit takes a plain function pointer, so the lambda captures nothing and fetches the
    // instance again when it runs. By then construction has long finished.
    if (! settings.reportPath.empty())
        std::atexit ([]
                     {
                         auto& unit = getInstance();

                         {
                             // The inner scope releases the lock before flushPendingReport(),
                             // which takes it itself.
                             std::lock_guard<std::mutex> guard (unit.lock);
                             unit.requestReport ("exit");
                         }

                         unit.flushPendingReport();
                     });
   #endif
}

//==============================================================================
int SimulatedUnit::initialise()
{
    std::lock_guard<std::mutex> guard (lock);
    markFirstUse (Clock::now());
    ++stats.init_calls;
    notifyChanged();
    return 0;
}

// Handles left open are counted but not closed, so they go on working after hid_exit.
int SimulatedUnit::shutdown()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        markFirstUse (Clock::now());
        ++stats.exit_calls;

        if (stats.open_handles > 0)
            ++stats.exit_with_open_handles;

        requestReport ("hid_exit");
        notifyChanged();
    }

    flushPendingReport();
    return 0;
}

hid_device_info* SimulatedUnit::enumerate (unsigned short vendorId, unsigned short productId)
{
    hid_device_info* list = nullptr;

    {
        std::lock_guard<std::mutex> guard (lock);
        list = enumerateLocked (vendorId, productId);
    }

    // A unit plugged in by this listing says so in its report.
    flushPendingReport();
    return list;
}

// Expects the lock. The call is counted before anything is decided, so both the planned plug-in
// and isVisible() see the current listing included.
hid_device_info* SimulatedUnit::enumerateLocked (unsigned short vendorId, unsigned short productId)
{
    auto now = Clock::now();
    markFirstUse (now);
    ++stats.enumerate_calls;

    // Tested with >= because hid_open raises the same counter without coming through here. With a
    // target of 7, two opens can take calls 6 and 7, and the listing that is call 8 still plugs
    // the unit in.
    if (plugInAtEnumerationCall && stats.enumerate_calls >= *plugInAtEnumerationCall)
        plugInLocked();

    notifyChanged();

    auto idsMatch = (vendorId == 0 || vendorId == SIMUNIT_VENDOR_ID)
                 && (productId == 0 || productId == SIMUNIT_PRODUCT_ID);

    if (! idsMatch || ! isVisible (now))
        return nullptr;

    auto* info = new hid_device_info();
    fillInfo (*info);
    // The map remembers which nodes are out and under which reset they were made;
    // freeEnumeration() relies on both.
    enumerations[info] = resetGeneration;
    ++stats.enumerations_not_freed;

    // A second unit is listed behind the first, with the same IDs and a path of its own.
    if (settings.secondUnit)
    {
        info->next = new hid_device_info();
        fillInfo (*info->next);
        info->next->path = secondPathText;
        enumerations[info->next] = resetGeneration;
        ++stats.enumerations_not_freed;
    }

    return info;
}

void SimulatedUnit::freeEnumeration (hid_device_info* list)
{
    std::lock_guard<std::mutex> guard (lock);
    ++stats.free_enumeration_calls;

    while (list != nullptr)
    {
        auto* next = list->next;
        auto found = enumerations.find (list);

        // A node not in the map was never handed out or is already freed. It is counted as a bad
        // call and not deleted, and the walk ends there.
        if (found == enumerations.end())
        {
            ++stats.bad_handle_calls;
            break;
        }

        // A node from before a reset is still deleted, but no longer counted: reset() has zeroed
        // the counter, and a decrement would take it below zero.
        if (found->second == resetGeneration)
            --stats.enumerations_not_freed;

        enumerations.erase (found);
        delete list;
        list = next;
    }

    notifyChanged();
}

hid_device* SimulatedUnit::open (unsigned short vendorId, unsigned short productId)
{
    std::lock_guard<std::mutex> guard (lock);
    auto now = Clock::now();
    markFirstUse (now);
    ++stats.enumerate_calls;  // hid_open enumerates on its own
    ++stats.open_calls;

    // Both IDs must be exact. The call was already counted as a listing above, which isVisible()
    // needs for appearAfterEnumerations.
    if ((vendorId == SIMUNIT_VENDOR_ID && productId == SIMUNIT_PRODUCT_ID) && isVisible (now))
        return openLocked();

    ++stats.open_failures;
    lastError = L"No matching device (simulated unit)";
    notifyChanged();
    return nullptr;
}

hid_device* SimulatedUnit::openPath (const char* path)
{
    std::lock_guard<std::mutex> guard (lock);
    auto now = Clock::now();
    markFirstUse (now);
    ++stats.open_calls;

    // A direct open by path is not a listing, so it does not bring the unit nearer to appearing.
    // It finds the unit only if isVisible() already holds.
    if (path != nullptr && std::strcmp (path, unitPath()) == 0 && isVisible (now))
        return openLocked();

    if (path != nullptr && std::strcmp (path, secondPathText) == 0)
        ++stats.second_unit_opens;

    ++stats.open_failures;
    lastError = L"No such device (simulated unit)";
    notifyChanged();
    return nullptr;
}

// Expects the lock and a visible unit. The handle takes a copy of both generations, and comparing
// them later tells whether an unplug or a reset has happened since.
hid_device* SimulatedUnit::openLocked()
{
    auto handle = std::make_unique<hid_device>();
    handle->plugGeneration = plugGeneration;
    handle->resetGeneration = resetGeneration;
    fillInfo (handle->info);

    auto* device = handle.get();
    // The map owns the handle.
    handles[device] = std::move (handle);
    ++stats.open_handles;
    notifyChanged();
    return device;
}

// The handle object stays in the map with isOpen false. A later call with the same pointer
// therefore finds a closed handle instead of freed memory, and a new handle cannot get the same
// address.
void SimulatedUnit::close (hid_device* device)
{
    if (device == nullptr)
        return;

    {
        std::lock_guard<std::mutex> guard (lock);
        ++stats.close_calls;

        // Only a handle of the current reset lowers open_handles, so closing twice or closing a
        // stale one cannot take the count below zero.
        if (isUsable (device))
        {
            device->isOpen = false;
            --stats.open_handles;
            requestReport ("hid_close");
        }
        else
        {
            ++stats.bad_handle_calls;
        }

        notifyChanged();
    }

    flushPendingReport();
}

// Rejected writes return -1; accepted ones return the full length, whatever the unit makes of the
// content. Every call is logged, and the counter raised here is the number that simunit_lose_write
// refers to.
int SimulatedUnit::write (hid_device* device, const unsigned char* data, size_t length)
{
    int result = -1;
    unsigned writeDelayMs = 0;

    {
        std::lock_guard<std::mutex> guard (lock);
        auto now = Clock::now();
        markFirstUse (now);
        ++stats.writes;
        stats.max_write_length = std::max<uint64_t> (stats.max_write_length, length);

        LoggedWrite entry;
        entry.timeMs = std::chrono::duration<double, std::milli> (now - resetTime).count();
        entry.length = length;

        // The log keeps only the first SIMUNIT_LOG_BYTES, report ID included, while entry.length
        // keeps the real length.
        if (data != nullptr)
            entry.bytes.assign (data, data + std::min<size_t> (length, SIMUNIT_LOG_BYTES));

        // The order of these tests matters. isDead() dereferences the handle, so isUsable() comes
        // first; the length test protects the fixed-size report in receiveReport(); and a length
        // of 0 is caught before data[0] is read.
        if (! isUsable (device) || data == nullptr)
        {
            ++stats.bad_handle_calls;
            entry.outcome = SIMUNIT_WRITE_BAD_HANDLE;
        }
        else if (isDead (device))
        {
            ++stats.writes_after_unplug;
            entry.outcome = SIMUNIT_WRITE_UNPLUGGED;
        }
        else if (length > maxWriteLength)
        {
            ++stats.oversize_writes;
            entry.outcome = SIMUNIT_WRITE_OVERSIZE;
        }
        else if (length == 0 || data[0] != 0)
        {
            ++stats.wrong_report_id_writes;
            entry.outcome = SIMUNIT_WRITE_WRONG_REPORT_ID;
        }
        else
        {
            result = (int) length;

            if (settings.lostWrites.count (stats.writes) != 0)
            {
                // Accepted by the host's HID layer, never seen by the unit.
                ++stats.lost_writes;
                entry.outcome = SIMUNIT_WRITE_LOST;
            }
            else
            {
                receiveReport (data + 1, length - 1, entry, now);
            }
        }

        // Oversized writes and those with a wrong report ID fail too, but leave the error text as
        // it was.
        if (entry.outcome == SIMUNIT_WRITE_BAD_HANDLE || entry.outcome == SIMUNIT_WRITE_UNPLUGGED)
            lastError = L"Device not connected (simulated unit)";

        logWrite (std::move (entry));
        writeDelayMs = settings.writeDelayMs;
        notifyChanged();
    }

    // The delay is slept without the lock, so reads on other threads go on during a slow write. It
    // applies to rejected writes as well.
    if (writeDelayMs > 0)
        std::this_thread::sleep_for (milliseconds (writeDelayMs));

    flushPendingReport();
    return result;
}

// Expects the lock, and a length of at most SIMUNIT_REPORT_SIZE, which write() has checked. One
// report can complete several frames or none; the entry then shows the outcome, payload and report
// count of the last frame.
void SimulatedUnit::receiveReport (const unsigned char* data, size_t length, LoggedWrite& entry, Clock::time_point now)
{
    // A short write reaches the unit as a whole report, padded with zeros.
    std::array<uint8_t, SIMUNIT_REPORT_SIZE> report {};
    std::copy (data, data + length, report.begin());

    const auto frames = receiver.addReport (report.data(), report.size());

    if (frames.empty())
    {
        // No frame is complete yet, but one has begun, so the write is a normal part of a longer
        // frame and not an error.
        if (receiver.isInsideFrame())
        {
            entry.outcome = SIMUNIT_WRITE_PARTIAL;
        }
        else
        {
            // Nothing of a frame in it.
            ++stats.malformed_frames;
            entry.outcome = SIMUNIT_WRITE_MALFORMED;
        }

        return;
    }

    for (const auto& frame : frames)
    {
        entry.frameReports = frame.reports;

        // Malformed frames stay out of the figures on frames spread over several reports.
        if (frame.result != UnitFrameAssembler::Result::malformed)
        {
            if (frame.reports > 1)
                ++stats.frames_over_several_reports;

            stats.max_reports_per_frame = std::max<uint64_t> (stats.max_reports_per_frame, frame.reports);
        }

        switch (frame.result)
        {
            case UnitFrameAssembler::Result::malformed:
                ++stats.malformed_frames;
                entry.outcome = SIMUNIT_WRITE_MALFORMED;
                break;

            case UnitFrameAssembler::Result::badCrc:
                ++stats.bad_crc_frames;
                entry.outcome = SIMUNIT_WRITE_BAD_CRC;
                break;

            case UnitFrameAssembler::Result::ok:
                // Only frames with a correct CRC get an ordinal. If the second of three frames has
                // a bad CRC, the third becomes command 2.
                entry.ordinal = ++stats.commands;
                entry.outcome = handleCommand (frame.payload, entry.ordinal, now);
                break;
        }

        entry.payload = frame.payload;
    }
}

// Expects the lock and a payload of at least one byte. Loss, silence and absorbed repeats are
// tested in that order, and each returns before the command does anything. What remains is carried
// out, and its reports are collected in outgoing, so that gate and unplug marks can be set before
// they are queued.
simunit_write_outcome SimulatedUnit::handleCommand (const std::vector<uint8_t>& payload, uint64_t ordinal, Clock::time_point now)
{
    auto code = payload[0];
    // Raised before the tests below, so the first frame of a code is occurrence 1, and a lost or
    // ignored frame uses up an occurrence too.
    ++stats.frames_by_code[code];

    if (settings.effects[SIMUNIT_LOSE_COMMAND].matches (ordinal, code, stats.frames_by_code[code]))
    {
        // Lost between the host and the unit: it keeps its ordinal, and nothing else happens.
        ++stats.lost_commands;
        return SIMUNIT_WRITE_LOST;
    }

    // With a setting of 3, ordinals 1 to 3 pass and 4 is ignored. Negative means the unit never
    // falls silent, which also keeps the cast to unsigned from seeing a negative value.
    if (settings.silentAfterCommands >= 0 && ordinal > (uint64_t) settings.silentAfterCommands)
    {
        ++stats.ignored_commands;
        return SIMUNIT_WRITE_IGNORED;
    }

    if (settings.gate.isRepeatToAbsorb (payload))
    {
        ++stats.gate_absorbed_repeats;
        return SIMUNIT_WRITE_IGNORED;
    }

    // Evaluated after the absorb test, so a repeat that was absorbed cannot shut the gate itself.
    const bool gateShutsHere = settings.gate.shutsAt (ordinal, code, stats.frames_by_code[code], payload);

    if (gateShutsHere)
    {
        // Its answer and all that follows wait in heldReports until the gate opens.
        gateShutTime = now;
        stats.gate_holding = 1;
        ++stats.gate_holds;
        requestReport ("gate");
    }

    std::vector<InputReport> outgoing;
    auto outcome = SIMUNIT_WRITE_ACCEPTED;
    bool startRequested = false;

    switch (code)
    {
        case 1:
            ++stats.identifies;
            addAnswer (ordinal, code, { 1, settings.versionMajor, settings.versionMinor }, now, outgoing);
            break;

        case 2:
            ++stats.erases;
            // The statistics hold copies of the model's figures, so each change of the flash is
            // followed by updateFlashStats().
            flash.erase();
            updateFlashStats();
            addAnswer (ordinal, code, { 2 }, now, outgoing);
            break;

        case 3:
        {
            int badChecksums = 0;
            // The code byte is skipped; the rest are the records. If they are rejected, no answer
            // is sent, and the host only notices through its own time-out.
            auto result = flash.program (payload.data() + 1, payload.size() - 1, badChecksums);

            if (result == FlashModel::ProgramResult::written)
            {
                ++stats.programs;
                updateFlashStats();
                addAnswer (ordinal, code, { 3 }, now, outgoing);
            }
            else
            {
                // badChecksums counts records, so one command can add more than one here, while a
                // bad layout counts once per command.
                if (result == FlashModel::ProgramResult::badChecksum)
                    stats.bad_checksum_records += (uint64_t) badChecksums;
                else
                    ++stats.bad_program_payloads;

                outcome = SIMUNIT_WRITE_BAD_RECORD;
            }
            break;
        }

        case 4:
            ++stats.verifies;
            addAnswer (ordinal, code, { 4, settings.verifyA, settings.verifyB }, now, outgoing);
            break;

        case 5:
            ++stats.start_requests;
            startRequested = true;
            requestReport ("start_application");

            if (settings.answerStart)
                addAnswer (ordinal, code, { 5 }, now, outgoing);
            break;

        default:
            ++stats.unknown_commands;
            break;
    }

    // Injected frames follow the command's own answer and use the general answer delay, without
    // per-code or per-command delays. They are sent even when the answer was lost.
    for (auto& [afterOrdinal, injected] : settings.injectAfterCommand)
    {
        if (afterOrdinal == ordinal)
        {
            appendReports (UnitFrameCodec::encode (injected), now + milliseconds (settings.answerDelayMs), outgoing);
            ++stats.injected_frames;
        }
    }

    // The mark goes on the first report only. If the answer was lost but a frame was injected, the
    // injected one carries it.
    if (gateShutsHere && ! outgoing.empty())
        outgoing.front().answersHeldCommand = true;

    // An ordinal of 0 does not exist, so unplugAfterCommands of 0 or less means off.
    auto leaves = (settings.unplugAfterCommands > 0 && ordinal == (uint64_t) settings.unplugAfterCommands)
               || (startRequested && settings.unplugOnStart);

    // With nothing to read the unit leaves at once, and the report reason "start_application" is
    // replaced by "unplug". Otherwise read() unplugs it when the marked report is taken.
    if (leaves)
    {
        // The unit goes once the host has read what it sent last, so that answer still arrives.
        if (outgoing.empty())
            unplugLocked();
        else
            outgoing.back().unplugsAfterRead = true;
    }

    enqueue (outgoing);
    return outcome;
}

// Expects the lock and an answer whose first byte is the code. Loss is tested first, so a lost
// answer counts under no other effect and draws no delay.
void SimulatedUnit::addAnswer (uint64_t ordinal, uint8_t commandCode, std::vector<uint8_t> answer,
                               Clock::time_point now, std::vector<InputReport>& outgoing)
{
    auto& effects = settings.effects;
    const auto occurrence = stats.frames_by_code[commandCode];

    if (effects[SIMUNIT_LOSE].matches (ordinal, commandCode, occurrence))
    {
        ++stats.answers_lost;
        return;
    }

    if (effects[SIMUNIT_WRONG_CODE].matches (ordinal, commandCode, occurrence))
    {
        // Replaced before encoding, so the frame is sound in itself and only the code is wrong.
        answer[0] = settings.wrongCode;
        ++stats.answers_wrong_code;
    }

    auto corrupt = effects[SIMUNIT_CORRUPT_CRC].matches (ordinal, commandCode, occurrence);

    if (corrupt)
        ++stats.answers_corrupted;

    auto frame = UnitFrameCodec::encode (answer, corrupt ? 0xffff : 0);
    // The delay is drawn once per answer. A repeat reuses the frame and due time, so a corrupted
    // answer is repeated just as corrupted and arrives directly behind the first.
    auto dueTime = now + settings.drawAnswerDelay (ordinal, commandCode);
    appendReports (frame, dueTime, outgoing);
    ++stats.answers_sent;

    if (effects[SIMUNIT_REPEAT].matches (ordinal, commandCode, occurrence))
    {
        appendReports (frame, dueTime, outgoing);
        ++stats.answers_sent;
        ++stats.answers_repeated;
    }
}

void SimulatedUnit::appendReports (const std::vector<uint8_t>& frame, Clock::time_point dueTime,
                                   std::vector<InputReport>& outgoing)
{
    // Cuts the frame into whole reports. SIMUNIT_REPORT_SIZE + 6 bytes give two reports, the
    // second with 6 bytes of the frame. All share one due time, and the stable insertion keeps
    // them in order.
    for (size_t offset = 0; offset < frame.size(); offset += SIMUNIT_REPORT_SIZE)
    {
        InputReport report;
        auto count = std::min<size_t> (SIMUNIT_REPORT_SIZE, frame.size() - offset);
        std::copy (frame.begin() + (std::ptrdiff_t) offset, frame.begin() + (std::ptrdiff_t) (offset + count),
                   report.bytes.begin());
        report.dueTime = dueTime;
        outgoing.push_back (report);
    }
}

// Expects the lock. All input reports pass through here, answers and injected frames alike, so the
// gate and the ordering apply to both.
void SimulatedUnit::enqueue (std::vector<InputReport>& reports)
{
    for (auto& report : reports)
    {
        if (settings.answersInOrder)
        {
            // A report may not overtake an earlier one. If the latest is due at 50 ms and this one
            // at 20 ms, it moves to 50 ms and, by the stable insertion, stays behind it.
            report.dueTime = std::max (report.dueTime, latestDueTime);
            latestDueTime = report.dueTime;
        }

        if (settings.gate.isShut())
            heldReports.push_back (report);
        else
            insertByDueTime (report);
    }

    // Held reports count as pending, so opening the gate does not change the sum.
    stats.reports_pending = inputReports.size() + heldReports.size();
    notifyChanged();
}

void SimulatedUnit::insertByDueTime (const InputReport& report)
{
    // Stable: reports due at the same time keep the order they were sent in.
    auto position = std::upper_bound (inputReports.begin(), inputReports.end(), report.dueTime,
                                      [] (Clock::time_point due, const InputReport& queued) { return due < queued.dueTime; });
    inputReports.insert (position, report);
}

void SimulatedUnit::notifyChanged()
{
    // Wakes blocked reads and waitUntil() alike. Whoever changes state that these look at has to
    // call this.
    changed.notify_all();

   #ifdef _WIN32
    SetEvent (readWakeEvent);
   #endif
}

// Expects the lock in guard, gives it up while waiting and holds it again on return. Without a
// wake time it waits until something changes. It may return early, so the caller must test its
// condition again.
void SimulatedUnit::waitForChange (std::unique_lock<std::mutex>& guard, std::optional<Clock::time_point> wakeTime)
{
   #ifdef _WIN32
    // mingw's condition variable stretches a 1 ms time-out to 2.5 ms or more, which would
    // hold a due answer back; an event wait keeps to the system timer, as hidapi's own wait
    // on its read event does. The event is auto-reset: a change signalled after the lock
    // is released still ends the wait, at worst once too often.
    DWORD waitMs = INFINITE;

    if (wakeTime)
    {
        const auto remaining = std::chrono::duration<double, std::milli> (*wakeTime - Clock::now()).count();
        // Rounds to the nearest millisecond: 1.6 waits 2, while 0.4 waits 0 and the read loop
        // simply looks again. A time already past gives 0 and not a huge unsigned value.
        waitMs = remaining > 0 ? (DWORD) (remaining + 0.5) : 0;
    }

    guard.unlock();
    WaitForSingleObject (readWakeEvent, waitMs);
    guard.lock();
   #else
    if (wakeTime)
        changed.wait_until (guard, *wakeTime);
    else
        changed.wait (guard);
   #endif
}

// Returns the number of bytes, 0 when nothing came in time, or -1 for a bad handle or a unit that
// is gone. A call delivers at most one report.
int SimulatedUnit::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs, bool useHandleMode)
{
    int result = 0;
    unsigned stallMs = 0;

    {
        std::unique_lock<std::mutex> guard (lock);
        auto now = Clock::now();
        markFirstUse (now);
        ++stats.reads;

        if (! isUsable (device) || data == nullptr)
        {
            ++stats.bad_handle_calls;
            return -1;
        }

        if (useHandleMode)
            timeoutMs = device->nonBlocking ? 0 : -1;

        std::optional<Clock::time_point> deadline;

        // No deadline is set for 0 or negative times. Zero leaves the loop after one look, and a
        // negative time waits until a report, a close or an unplug.
        if (timeoutMs > 0)
            deadline = now + milliseconds ((unsigned) timeoutMs);

        for (;;)
        {
            // Tested anew on each round, because the lock was given up during the wait. An unplug
            // is noticed before any queued report is considered.
            if (! isUsable (device))
            {
                ++stats.bad_handle_calls;  // closed or reset while this read waited
                result = -1;
                break;
            }

            if (isDead (device))
            {
                ++stats.reads_after_unplug;
                lastError = L"Device not connected (simulated unit)";
                result = -1;
                break;
            }

            now = Clock::now();

            // Only the front is looked at, and it must be due. This comes before the time-out
            // test, so a poll with time 0 still gets a report that is ready.
            if (! inputReports.empty() && inputReports.front().dueTime <= now)
            {
                auto report = inputReports.front();
                inputReports.pop_front();
                stats.reports_pending = inputReports.size() + heldReports.size();
                ++stats.reports_read;

                // A smaller buffer gets the start of the report; the rest is lost, since the whole
                // report has left the queue.
                auto count = std::min<size_t> (length, SIMUNIT_REPORT_SIZE);
                std::memcpy (data, report.bytes.data(), count);
                result = (int) count;

                if (report.answersHeldCommand)
                    settings.gate.heldAnswerRead();

                // Unplugging clears the queues, so it waits until the report has been copied out.
                // The host gets this answer, and its next call finds the unit gone.
                if (report.unplugsAfterRead)
                    unplugLocked();

                notifyChanged();
                break;
            }

            if (timeoutMs == 0 || (deadline && now >= *deadline))
                break;

            // Wakes at the deadline or when the front report falls due, whichever is earlier. With
            // neither, the wait ends only on a change.
            auto wakeTime = deadline;

            if (! inputReports.empty())
                wakeTime = wakeTime ? std::min (*wakeTime, inputReports.front().dueTime)
                                    : inputReports.front().dueTime;

            waitForChange (guard, wakeTime);
        }

        // Only a waiting read that came back empty triggers the stall, and hostStalled limits it
        // to one per reset. The sleep happens after the lock is released, so the unit keeps
        // running while the host's thread stands still.
        if (result == 0 && timeoutMs != 0 && settings.stallMs > 0 && ! hostStalled
             && settings.stallAfterCommand != 0 && stats.commands >= settings.stallAfterCommand)
        {
            hostStalled = true;
            stallMs = settings.stallMs;
        }
    }

    // The host's thread does not run for a while after its read came back empty.
    if (stallMs > 0)
        std::this_thread::sleep_for (milliseconds (stallMs));

    flushPendingReport();
    return result;
}

int SimulatedUnit::setNonBlocking (hid_device* device, int nonBlocking)
{
    std::lock_guard<std::mutex> guard (lock);
    ++stats.set_nonblocking_calls;

    if (! isUsable (device))
    {
        ++stats.bad_handle_calls;
        return -1;
    }

    device->nonBlocking = nonBlocking != 0;
    notifyChanged();  // a blocked read must now return
    return 0;
}

int SimulatedUnit::getString (hid_device* device, StringKind kind, wchar_t* destination, size_t maxLength)
{
    std::lock_guard<std::mutex> guard (lock);

    if (! isUsable (device))
    {
        ++stats.bad_handle_calls;
        return -1;
    }

    // Reached only for a usable handle, because isDead() reads from it.
    if (isDead (device) || destination == nullptr || maxLength == 0)
        return -1;

    auto* text = kind == StringKind::manufacturer ? manufacturerText
               : kind == StringKind::product      ? productText
                                                  : serialText;
    // wcsncpy leaves out the terminator when the text fills the buffer, so the last place is
    // always set. A buffer of 4 receives "SIM" from the serial number.
    std::wcsncpy (destination, text, maxLength);
    destination[maxLength - 1] = L'\0';
    return 0;
}

hid_device_info* SimulatedUnit::getDeviceInfo (hid_device* device)
{
    std::lock_guard<std::mutex> guard (lock);

    if (! isUsable (device))
    {
        ++stats.bad_handle_calls;
        return nullptr;
    }

    // The pointer stays valid after hid_close, because the handle object is kept. It is also given
    // out when the unit has been unplugged.
    return &device->info;
}

const wchar_t* SimulatedUnit::getLastError()
{
    std::lock_guard<std::mutex> guard (lock);
    return lastError;
}

//==============================================================================
bool SimulatedUnit::isVisible (Clock::time_point now) const
{
    // Before the first use no time has passed, so any appearAfterMs above 0 keeps the unit hidden.
    auto sinceFirstUse = firstUse ? now - *firstUse : Clock::duration::zero();

    return settings.present
        && ! unplugged
        && stats.enumerate_calls > settings.appearAfterEnumerations
        && sinceFirstUse >= milliseconds (settings.appearAfterMs);
}

bool SimulatedUnit::isUsable (hid_device* device) const
{
    // The map is searched before the pointer is followed, so a foreign pointer is never
    // dereferenced.
    return device != nullptr
        && handles.count (device) != 0
        && device->isOpen
        && device->resetGeneration == resetGeneration;
}

bool SimulatedUnit::isDead (hid_device* device) const
{
    // Expects a usable handle. Plugging in again does not revive it: opened at generation 3, it
    // stays dead once an unplug has made that 4, and the program must open a new one.
    return unplugged || device->plugGeneration != plugGeneration;
}

void SimulatedUnit::markFirstUse (Clock::time_point now)
{
    if (! firstUse)
        firstUse = now;
}

void SimulatedUnit::unplugLocked()
{
    // A second unplug changes nothing, so the generation and the report request go with the first
    // one only.
    if (unplugged)
        return;

    unplugged = true;
    ++plugGeneration;
    inputReports.clear();
    heldReports.clear();

    // A hold cut short by the unplug still adds its time. It is taken before forgetHeld() changes
    // the gate.
    if (settings.gate.isShut())
        countGateHeld (Clock::now());

    settings.gate.forgetHeld();   // nothing waits at it any more, and the next session is a new one
    receiver.clear();
    stats.reports_pending = 0;
    stats.unplugged = 1;
    requestReport ("unplug");
    notifyChanged();
}

void SimulatedUnit::updateFlashStats()
{
    stats.flash_bytes = flash.getBytes().size();
    stats.flash_overwrites = flash.getOverwrites();
    stats.flash_conflicts = flash.getConflicts();
    stats.eof_records = flash.getEndOfFileRecords();
}

void SimulatedUnit::logWrite (LoggedWrite entry)
{
    // Once the log is full the oldest entries stay and new ones are only counted, so indexes given
    // out earlier keep their meaning.
    if (writeLog.size() < SIMUNIT_LOG_CAPACITY)
        writeLog.push_back (std::move (entry));
    else
        ++stats.write_log_dropped;
}

//==============================================================================
void SimulatedUnit::reset()
{
    std::lock_guard<std::mutex> guard (lock);
    // The report path goes with the other settings, so later report requests do nothing until a
    // path is set again.
    settings = UnitSettings();
    stats = {};
    flash.erase();
    flash.clearCounters();
    inputReports.clear();
    heldReports.clear();
    latestDueTime = {};
    writeLog.clear();
    receiver.clear();
    // Both generations go up and are never set back. Handles are not deleted, only outdated, and a
    // thread blocked in read() wakes through notifyChanged() and returns -1.
    ++plugGeneration;
    ++resetGeneration;  // handles from before are stale now
    unplugged = false;
    plugInAtEnumerationCall.reset();
    hostStalled = false;
    firstUse.reset();
    resetTime = Clock::now();
    pendingReportReason.clear();
    reportPending = false;
    lastError = L"Success";
    notifyChanged();
}

// The change runs with the lock held, so it must not call back into the unit. Waiting reads look
// again afterwards, since the new settings may concern them.
void SimulatedUnit::configure (const std::function<void (UnitSettings&)>& change)
{
    std::lock_guard<std::mutex> guard (lock);
    change (settings);
    notifyChanged();
}

void SimulatedUnit::unplug()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        unplugLocked();
    }

    flushPendingReport();
}

void SimulatedUnit::plugIn()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        plugInLocked();
        notifyChanged();
    }

    flushPendingReport();
}

void SimulatedUnit::plugInAtEnumeration (unsigned count)
{
    std::lock_guard<std::mutex> guard (lock);
    // With 5 listings so far, a count of 2 sets the target to 7. Zero is raised to 1, the next
    // listing.
    plugInAtEnumerationCall = stats.enumerate_calls + std::max (count, 1u);
}

// Expects the lock and leaves notifyChanged() to the caller. plugGeneration is not touched: the
// unplug has raised it, which is enough to keep old handles dead. A plug-in still planned for a
// later listing is dropped.
void SimulatedUnit::plugInLocked()
{
    settings.present = true;
    unplugged = false;
    stats.unplugged = 0;
    plugInAtEnumerationCall.reset();
    requestReport ("plug_in");
}

void SimulatedUnit::openGate()
{
    std::lock_guard<std::mutex> guard (lock);

    if (! settings.gate.isShut())
        return;

    // Readable at once, in the order they were sent, behind anything already due.
    const auto now = Clock::now();
    settings.gate.open();
    countGateHeld (now);

    // Each held report gets the same due time, so the insertion keeps their order and puts them
    // behind reports due up to now, but ahead of those due later.
    for (auto& report : heldReports)
    {
        report.dueTime = now;
        insertByDueTime (report);
    }

    heldReports.clear();
    notifyChanged();
}

void SimulatedUnit::countGateHeld (Clock::time_point now)
{
    stats.gate_holding = 0;
    // Whole milliseconds, with the fraction dropped for each hold. statsNow() adds a running hold
    // in the same way without storing it.
    stats.gate_held_ms += (uint64_t) std::chrono::duration_cast<std::chrono::milliseconds> (now - gateShutTime).count();
}

// Must be called without the lock, because the functions it hands on to take it themselves. Only
// the gate's points are changed here directly, under a lock of their own scope. Unknown lines are
// reported on stderr and otherwise ignored.
void SimulatedUnit::handleControlLine (const std::string& line)
{
    const std::string nextPoints = "next ";
    const std::string plugInAtListing = "plug_in_at_listing ";

    if (line.compare (0, nextPoints.size(), nextPoints) == 0)
    {
        std::lock_guard<std::mutex> guard (lock);

        if (! settings.gate.parseAsNext (line.substr (nextPoints.size())))
            std::fprintf (stderr, "simulated unit: ignoring the gate's points in '%s'\n", line.c_str());
    }
    else if (line == "open")
    {
        openGate();
    }
    else if (line == "unplug")
    {
        unplug();
    }
    else if (line == "plug_in")
    {
        plugIn();
    }
    else if (line.compare (0, plugInAtListing.size(), plugInAtListing) == 0)
    {
        const auto count = std::atoi (line.c_str() + plugInAtListing.size());

        // atoi gives 0 for text that is no number, so such a line is refused together with zero
        // and negative counts.
        if (count >= 1)
            plugInAtEnumeration ((unsigned) count);
        else
            std::fprintf (stderr, "simulated unit: ignoring the control line '%s'\n", line.c_str());
    }
    else
    {
        std::fprintf (stderr, "simulated unit: ignoring the control line '%s'\n", line.c_str());
    }
}

void SimulatedUnit::inject (const std::vector<uint8_t>& frame, unsigned delayMs)
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<InputReport> outgoing;
    appendReports (frame, Clock::now() + milliseconds (delayMs), outgoing);
    ++stats.injected_frames;
    // Goes the same way as an answer, so a shut gate holds the frame and in-order delivery can
    // make it later than asked.
    enqueue (outgoing);
}

simunit_stats SimulatedUnit::getStats()
{
    std::lock_guard<std::mutex> guard (lock);
    return statsNow();
}

simunit_stats SimulatedUnit::statsNow() const
{
    // Works on a copy, so asking during a hold does not add the same time to the stored counter
    // twice.
    auto now = stats;

    // A hold still going on counts as far as it has come.
    if (settings.gate.isShut())
        now.gate_held_ms += (uint64_t) std::chrono::duration_cast<std::chrono::milliseconds> (Clock::now() - gateShutTime).count();

    return now;
}

// The condition runs under the lock and must not call the unit. It sees the stored counters, so
// gate_held_ms lacks a hold still going on. It is tested before the time, so a time-out of 0 makes
// one check.
bool SimulatedUnit::waitUntil (const std::function<bool (const simunit_stats&)>& condition, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);
    auto deadline = Clock::now() + milliseconds (timeoutMs);

    while (! condition (stats))
    {
        auto now = Clock::now();

        if (now >= deadline)
            return false;

        // Also wakes now and then, for counters that change without a notification (empty reads).
        changed.wait_until (guard, std::min (deadline, now + milliseconds (10)));
    }

    return true;
}

size_t SimulatedUnit::getWriteLogSize()
{
    std::lock_guard<std::mutex> guard (lock);
    return writeLog.size();
}

bool SimulatedUnit::getWriteLogEntry (size_t index, simunit_write_entry& entry)
{
    std::lock_guard<std::mutex> guard (lock);

    if (index >= writeLog.size())
        return false;

    auto& logged = writeLog[index];
    entry = {};
    entry.time_ms = logged.timeMs;
    entry.outcome = logged.outcome;
    entry.ordinal = logged.ordinal;
    entry.length = logged.length;
    std::copy (logged.bytes.begin(), logged.bytes.end(), entry.bytes);
    // The payload is cut to what the entry can hold, and payload_length gives the stored part,
    // whereas length above is that of the whole write.
    entry.payload_length = std::min<size_t> (logged.payload.size(), SIMUNIT_LOG_BYTES);
    std::copy_n (logged.payload.begin(), entry.payload_length, entry.payload);
    entry.frame_reports = logged.frameReports;
    return true;
}

std::map<uint32_t, uint8_t> SimulatedUnit::getFlash()
{
    std::lock_guard<std::mutex> guard (lock);
    // Returned as a copy, so the caller can go through it without the lock while the unit keeps
    // changing.
    return flash.getBytes();
}

int SimulatedUnit::readFlash (uint32_t address)
{
    std::lock_guard<std::mutex> guard (lock);
    auto& bytes = flash.getBytes();
    auto found = bytes.find (address);
    // A programmed byte gives 0 to 255, so -1 cannot be confused with a value and means erased.
    return found != bytes.end() ? found->second : -1;
}

//==============================================================================
void SimulatedUnit::requestReport (const char* reason)
{
    if (settings.reportPath.empty())
        return;

    pendingReportReason = reason;
    reportPending = true;
}

void SimulatedUnit::flushPendingReport()
{
    if (! reportPending)
        return;

    // Taken before the unit's lock, here and in writeReport(); the opposite order somewhere could
    // deadlock. It is held until the file is written, so reports reach the disk in the order of
    // their numbers.
    std::lock_guard<std::mutex> reportGuard (reportLock);
    std::string path, text;

    {
        std::lock_guard<std::mutex> guard (lock);

        // Looked at again under the lock, since another thread may have written the report
        // meanwhile or a reset may have dropped it.
        if (pendingReportReason.empty() || settings.reportPath.empty())
            return;

        path = settings.reportPath;
        text = buildReport (pendingReportReason);
        pendingReportReason.clear();
        reportPending = false;
    }

    writeFileAtomically (path, text);
}

// Writes at once to the given path. A report already requested stays pending.
bool SimulatedUnit::writeReport (const std::string& path, const std::string& reason)
{
    std::lock_guard<std::mutex> reportGuard (reportLock);
    std::string text;

    {
        std::lock_guard<std::mutex> guard (lock);
        text = buildReport (reason);
    }

    return writeFileAtomically (path, text);
}

// Expects both locks, as it raises reportNumber and reads the counters, settings and flash
// together. The result is therefore one consistent state.
std::string SimulatedUnit::buildReport (const std::string& reason)
{
    std::string text = "# simulated unit report\n";
    char line[128];

    auto add = [&] (const char* key, uint64_t value)
    {
        std::snprintf (line, sizeof (line), "%s=%llu\n", key, (unsigned long long) value);
        text += line;
    };

    const auto reported = statsNow();
    add ("report_number", ++reportNumber);
    // Appended directly, because a reason of any length would not have to fit into the line
    // buffer.
    text += "report_reason=" + reason + "\n";
    std::snprintf (line, sizeof (line), "version=%u.%u\n", settings.versionMajor, settings.versionMinor);
    text += line;

   // The field's name becomes the key in the report, so renaming a field changes the report, and a
   // new counter appears only once it is listed here.
   #define SIMUNIT_ADD_COUNTER(name) add (#name, reported.name);
    SIMUNIT_ADD_COUNTER (writes)
    SIMUNIT_ADD_COUNTER (max_write_length)
    SIMUNIT_ADD_COUNTER (commands)
    SIMUNIT_ADD_COUNTER (bad_crc_frames)
    SIMUNIT_ADD_COUNTER (malformed_frames)
    SIMUNIT_ADD_COUNTER (frames_over_several_reports)
    SIMUNIT_ADD_COUNTER (max_reports_per_frame)
    SIMUNIT_ADD_COUNTER (lost_writes)
    SIMUNIT_ADD_COUNTER (lost_commands)
    SIMUNIT_ADD_COUNTER (bad_checksum_records)
    SIMUNIT_ADD_COUNTER (bad_program_payloads)
    SIMUNIT_ADD_COUNTER (unknown_commands)
    SIMUNIT_ADD_COUNTER (ignored_commands)
    SIMUNIT_ADD_COUNTER (oversize_writes)
    SIMUNIT_ADD_COUNTER (wrong_report_id_writes)
    SIMUNIT_ADD_COUNTER (writes_after_unplug)
    SIMUNIT_ADD_COUNTER (reads_after_unplug)
    SIMUNIT_ADD_COUNTER (bad_handle_calls)
    SIMUNIT_ADD_COUNTER (identifies)
    SIMUNIT_ADD_COUNTER (erases)
    SIMUNIT_ADD_COUNTER (programs)
    SIMUNIT_ADD_COUNTER (verifies)
    SIMUNIT_ADD_COUNTER (start_requests)
    SIMUNIT_ADD_COUNTER (answers_sent)
    SIMUNIT_ADD_COUNTER (answers_lost)
    SIMUNIT_ADD_COUNTER (answers_corrupted)
    SIMUNIT_ADD_COUNTER (answers_repeated)
    SIMUNIT_ADD_COUNTER (answers_wrong_code)
    SIMUNIT_ADD_COUNTER (injected_frames)
    SIMUNIT_ADD_COUNTER (reads)
    SIMUNIT_ADD_COUNTER (reports_read)
    SIMUNIT_ADD_COUNTER (reports_pending)
    SIMUNIT_ADD_COUNTER (init_calls)
    SIMUNIT_ADD_COUNTER (exit_calls)
    SIMUNIT_ADD_COUNTER (exit_with_open_handles)
    SIMUNIT_ADD_COUNTER (enumerate_calls)
    SIMUNIT_ADD_COUNTER (free_enumeration_calls)
    SIMUNIT_ADD_COUNTER (enumerations_not_freed)
    SIMUNIT_ADD_COUNTER (open_calls)
    SIMUNIT_ADD_COUNTER (open_failures)
    SIMUNIT_ADD_COUNTER (close_calls)
    SIMUNIT_ADD_COUNTER (open_handles)
    SIMUNIT_ADD_COUNTER (set_nonblocking_calls)
    SIMUNIT_ADD_COUNTER (flash_bytes)
    SIMUNIT_ADD_COUNTER (flash_overwrites)
    SIMUNIT_ADD_COUNTER (flash_conflicts)
    SIMUNIT_ADD_COUNTER (eof_records)
    SIMUNIT_ADD_COUNTER (unplugged)
    SIMUNIT_ADD_COUNTER (gate_holding)
    SIMUNIT_ADD_COUNTER (gate_holds)
    SIMUNIT_ADD_COUNTER (gate_absorbed_repeats)
    SIMUNIT_ADD_COUNTER (gate_held_ms)
    SIMUNIT_ADD_COUNTER (write_log_dropped)
    SIMUNIT_ADD_COUNTER (second_unit_opens)
   #undef SIMUNIT_ADD_COUNTER

    for (int code = 0; code < 256; ++code)
    {
        // Codes 1 to 5 are the known commands and are listed even at zero, so a reader finds their
        // keys in each report. Others appear only if they occurred.
        if ((code >= 1 && code <= 5) || reported.frames_by_code[code] != 0)
        {
            char key[32];
            std::snprintf (key, sizeof (key), "frames_code_%d", code);
            add (key, reported.frames_by_code[code]);
        }
    }

    // Runs of consecutive addresses, cut at every 16-byte boundary.
    text += "[flash]\n";
    auto& bytes = flash.getBytes();
    bool lineOpen = false;
    uint32_t previous = 0;

    for (auto& [address, value] : bytes)
    {
        // The map is sorted, so a jump in address is a gap. Bytes at 1D00E to 1D011 give two
        // lines, one starting at 0001D00E and one at 0001D010, each with two bytes.
        if (lineOpen && (address != previous + 1 || address % 16 == 0))
        {
            text += '\n';
            lineOpen = false;
        }

        if (! lineOpen)
        {
            std::snprintf (line, sizeof (line), "%08X ", address);
            text += line;
            lineOpen = true;
        }

        std::snprintf (line, sizeof (line), "%02X", value);
        text += line;
        previous = address;
    }

    if (lineOpen)
        text += '\n';

    return text;
}

// The text goes into a temporary file beside the target, which then takes its name, so a reader
// sees the old report or the new one, never half of it. The process ID keeps two processes apart,
// and reportLock does so for threads.
bool SimulatedUnit::writeFileAtomically (const std::string& path, const std::string& text)
{
   #ifdef _WIN32
    auto temporaryPath = path + ".tmp" + std::to_string ((unsigned long) GetCurrentProcessId());
   #else
    auto temporaryPath = path + ".tmp" + std::to_string ((long) getpid());
   #endif
    auto* file = std::fopen (temporaryPath.c_str(), "wb");

    if (file == nullptr)
        return false;

    auto written = std::fwrite (text.data(), 1, text.size(), file) == text.size();
    // fclose stands first so that it runs even after a failed write. Its result counts because
    // buffered data may only reach the disk there.
    written = std::fclose (file) == 0 && written;

   #ifdef _WIN32
    // rename() does not replace an existing file on Windows.
    if (written && MoveFileExA (temporaryPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
   #else
    if (written && std::rename (temporaryPath.c_str(), path.c_str()) == 0)
        return true;
   #endif

    // After a failure the temporary file is removed, and a report written earlier stays in place.
    std::remove (temporaryPath.c_str());
    return false;
}

} // namespace simunit
