#pragma once

#include "FlashModel.h"
#include "UnitFrameAssembler.h"
#include "UnitSettings.h"
#include "simunit_control.h"

#include <hidapi/hidapi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/** An open handle as hidapi hands it out. A handle dies when the unit is unplugged
    or the simulation is reset, and stays known after hid_close so that late use of
    it is counted instead of crashing.
*/
struct hid_device_
{
    uint64_t plugGeneration = 0;
    uint64_t resetGeneration = 0;
    bool isOpen = true;
    bool nonBlocking = false;
    hid_device_info info {};
};

namespace simunit
{

/** The unit's USB HID bootloader, as seen through hidapi, plus the controls a test
    uses to make it misbehave and to inspect it. One instance per process; every
    member function takes the one lock, so the program's worker thread and a test
    thread can use it at the same time.
*/
class SimulatedUnit
{
public:
    using Clock = std::chrono::steady_clock;

    static SimulatedUnit& getInstance();

    // hidapi side
    int initialise();
    int shutdown();
    hid_device_info* enumerate (unsigned short vendorId, unsigned short productId);
    void freeEnumeration (hid_device_info* list);
    hid_device* open (unsigned short vendorId, unsigned short productId);
    hid_device* openPath (const char* path);
    void close (hid_device* device);
    int write (hid_device* device, const unsigned char* data, size_t length);
    /** timeoutMs: -1 waits for ever, 0 returns at once; useHandleMode picks by hid_set_nonblocking. */
    int read (hid_device* device, unsigned char* data, size_t length, int timeoutMs, bool useHandleMode);
    int setNonBlocking (hid_device* device, int nonBlocking);
    enum class StringKind
    {
        manufacturer,
        product,
        serialNumber
    };

    int getString (hid_device* device, StringKind kind, wchar_t* destination, size_t maxLength);
    hid_device_info* getDeviceInfo (hid_device* device);
    const wchar_t* getLastError();

    // control side
    void reset();
    void configure (const std::function<void (UnitSettings&)>& change);
    void unplug();
    void plugIn();
    void plugInAtEnumeration (unsigned count);
    void openGate();
    void inject (const std::vector<uint8_t>& frame, unsigned delayMs);
    simunit_stats getStats();
    bool waitUntil (const std::function<bool (const simunit_stats&)>& condition, unsigned timeoutMs);
    size_t getWriteLogSize();
    bool getWriteLogEntry (size_t index, simunit_write_entry& entry);
    std::map<uint32_t, uint8_t> getFlash();
    int readFlash (uint32_t address);
    bool writeReport (const std::string& path, const std::string& reason);

private:
    struct InputReport
    {
        std::array<uint8_t, SIMUNIT_REPORT_SIZE> bytes {};
        Clock::time_point dueTime;
        bool unplugsAfterRead = false;
        bool answersHeldCommand = false;    // the first report of the answer the gate shut at
    };

    struct LoggedWrite
    {
        double timeMs = 0;
        simunit_write_outcome outcome = SIMUNIT_WRITE_ACCEPTED;
        uint64_t ordinal = 0;
        size_t length = 0;
        std::vector<uint8_t> bytes, payload;
        size_t frameReports = 0;
    };

    SimulatedUnit();

    hid_device_info* enumerateLocked (unsigned short vendorId, unsigned short productId);
    bool isVisible (Clock::time_point now) const;
    bool isUsable (hid_device* device) const;
    bool isDead (hid_device* device) const;
    hid_device* openLocked();
    void markFirstUse (Clock::time_point now);
    void receiveReport (const unsigned char* data, size_t length, LoggedWrite& entry, Clock::time_point now);
    simunit_write_outcome handleCommand (const std::vector<uint8_t>& payload, uint64_t ordinal, Clock::time_point now);
    void addAnswer (uint64_t ordinal, uint8_t commandCode, std::vector<uint8_t> answer,
                    Clock::time_point now, std::vector<InputReport>& outgoing);
    static void appendReports (const std::vector<uint8_t>& frame, Clock::time_point dueTime,
                               std::vector<InputReport>& outgoing);
    void enqueue (std::vector<InputReport>& reports);
    void insertByDueTime (const InputReport& report);
    void countGateHeld (Clock::time_point now);
    simunit_stats statsNow() const;
    void handleControlLine (const std::string& line);
    void notifyChanged();
    void waitForChange (std::unique_lock<std::mutex>& guard, std::optional<Clock::time_point> wakeTime);
    void unplugLocked();
    void plugInLocked();
    void updateFlashStats();
    void logWrite (LoggedWrite entry);
    void requestReport (const char* reason);
    void flushPendingReport();
    std::string buildReport (const std::string& reason);
    static bool writeFileAtomically (const std::string& path, const std::string& text);

    mutable std::mutex lock;
    std::condition_variable changed;
   #ifdef _WIN32
    void* readWakeEvent = nullptr;  // a waiting read's wake-up there: see waitForChange
   #endif
    std::mutex reportLock;          // keeps report files in the order they were built
    std::atomic<bool> reportPending { false };

    UnitSettings settings;
    simunit_stats stats {};
    FlashModel flash;
    UnitFrameAssembler receiver;
    std::deque<InputReport> inputReports;   // sorted by due time
    std::deque<InputReport> heldReports;    // waiting at the shut gate, in the order they were sent
    Clock::time_point gateShutTime;
    Clock::time_point latestDueTime;        // of the last answer queued: with answers in order, none is due before it
    std::vector<LoggedWrite> writeLog;
    std::map<const hid_device*, std::unique_ptr<hid_device>> handles;
    std::map<hid_device_info*, uint64_t> enumerations;  // list -> reset generation
    Clock::time_point resetTime;
    std::optional<Clock::time_point> firstUse;
    uint64_t plugGeneration = 1, resetGeneration = 1, reportNumber = 0;
    bool unplugged = false;
    std::optional<uint64_t> plugInAtEnumerationCall;   // the enumerate_calls count that plugs the unit in
    bool hostStalled = false;       // the one stalled read has happened
    std::string pendingReportReason;
    const wchar_t* lastError = L"Success";
};

} // namespace simunit
