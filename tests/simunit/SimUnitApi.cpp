/*
    The C entry points: hidapi's functions and the control API, both handed on to
    the one SimulatedUnit. They live in one object file on purpose: a test that
    calls any control function pulls in the hidapi functions with it, so they win
    even if libhidapi ends up on the link line as well.
*/

// The preload library hides everything else, so that nothing of it can clash with the program.
#pragma GCC visibility push(default)
#include <hidapi/hidapi.h>
#include "simunit_control.h"
#pragma GCC visibility pop

#include "SimulatedUnit.h"
#include "UnitFrameCodec.h"

using simunit::SimulatedUnit;

namespace
{
    SimulatedUnit& unit()
    {
        return SimulatedUnit::getInstance();
    }

    // A null pointer gives an empty vector whatever the length says, so the inject functions never
    // form a range from null.
    std::vector<uint8_t> bytesOf (const unsigned char* data, size_t length)
    {
        return data != nullptr ? std::vector<uint8_t> (data, data + length) : std::vector<uint8_t>();
    }

    bool isEffect (simunit_effect effect)
    {
        // A C caller can pass any integer as the enum, and the value becomes an index into
        // settings.effects, so both ends are tested before use.
        return effect >= 0 && effect < SIMUNIT_EFFECT_COUNT;
    }
}

//==============================================================================
extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init (void)
{
    return unit().initialise();
}

int HID_API_EXPORT HID_API_CALL hid_exit (void)
{
    return unit().shutdown();
}

// Zero for either ID matches any value. The caller owns the list and gives it back through
// hid_free_enumeration, which finds each node by its address.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate (unsigned short vendor_id, unsigned short product_id)
{
    return unit().enumerate (vendor_id, product_id);
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration (struct hid_device_info* devs)
{
    unit().freeEnumeration (devs);
}

// The serial number is accepted and ignored. Unlike in hid_enumerate, zero is no wildcard here:
// open() compares both IDs exactly.
HID_API_EXPORT hid_device* HID_API_CALL hid_open (unsigned short vendor_id, unsigned short product_id, const wchar_t*)
{
    return unit().open (vendor_id, product_id);
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path (const char* path)
{
    return unit().openPath (path);
}

// The first byte has to be report ID 0, and the returned length counts it. A frame with a bad CRC
// still returns its length, because the host only learns of it by getting no answer.
int HID_API_EXPORT HID_API_CALL hid_write (hid_device* dev, const unsigned char* data, size_t length)
{
    return unit().write (dev, data, length);
}

// The final false makes read() use the given time: 0 only polls, a negative value waits without
// limit.
int HID_API_EXPORT HID_API_CALL hid_read_timeout (hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    return unit().read (dev, data, length, milliseconds, false);
}

// The 0 is a placeholder. With true as last argument, read() replaces it by the handle's mode: 0
// when non-blocking, -1 when blocking.
int HID_API_EXPORT HID_API_CALL hid_read (hid_device* dev, unsigned char* data, size_t length)
{
    return unit().read (dev, data, length, 0, true);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking (hid_device* dev, int nonblock)
{
    return unit().setNonBlocking (dev, nonblock);
}

// The unit has no feature reports and answers input reports only on its interrupt endpoint.
int HID_API_EXPORT HID_API_CALL hid_send_feature_report (hid_device*, const unsigned char*, size_t)
{
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report (hid_device*, unsigned char*, size_t)
{
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report (hid_device*, unsigned char*, size_t)
{
    return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close (hid_device* dev)
{
    unit().close (dev);
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string (hid_device* dev, wchar_t* string, size_t maxlen)
{
    return unit().getString (dev, SimulatedUnit::StringKind::manufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string (hid_device* dev, wchar_t* string, size_t maxlen)
{
    return unit().getString (dev, SimulatedUnit::StringKind::product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string (hid_device* dev, wchar_t* string, size_t maxlen)
{
    return unit().getString (dev, SimulatedUnit::StringKind::serialNumber, string, maxlen);
}

// The result points into the handle itself, so it must not go to hid_free_enumeration.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info (hid_device* dev)
{
    return unit().getDeviceInfo (dev);
}

int HID_API_EXPORT_CALL hid_get_indexed_string (hid_device*, int, wchar_t*, size_t)
{
    return -1;
}

// The handle is ignored because one text serves the whole unit. A later successful call does not
// clear it; simunit_reset does.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error (hid_device*)
{
    return unit().getLastError();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version (void)
{
    // Static storage keeps the returned pointer valid after the call.
    static const hid_api_version version { HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH };
    return &version;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str (void)
{
    return HID_API_VERSION_STR;
}

//==============================================================================
void simunit_reset (void)
{
    unit().reset();
}

void simunit_set_present (int present)
{
    unit().configure ([=] (auto& s) { s.present = present != 0; });
}

// The listing in progress is counted before the comparison, so a count of 2 hides the unit from
// two listings and shows it in the third.
void simunit_appear_after_enumerations (unsigned count)
{
    unit().configure ([=] (auto& s) { s.appearAfterEnumerations = count; });
}

// The time runs from the first hidapi call that marks use of the unit, not from this call.
void simunit_appear_after_ms (unsigned ms)
{
    unit().configure ([=] (auto& s) { s.appearAfterMs = ms; });
}

// The second unit is only listed. Opening its path fails and is counted in second_unit_opens.
void simunit_set_second_unit (int present)
{
    unit().configure ([=] (auto& s) { s.secondUnit = present != 0; });
}

void simunit_unplug (void)
{
    unit().unplug();
}

void simunit_plug_in (void)
{
    unit().plugIn();
}

// The count is relative to the listings made so far, and 0 is treated as 1, the next one.
void simunit_plug_in_at_enumeration (unsigned count)
{
    unit().plugInAtEnumeration (count);
}

void simunit_set_version (unsigned char major, unsigned char minor)
{
    unit().configure ([=] (auto& s) { s.versionMajor = major; s.versionMinor = minor; });
}

void simunit_set_answer_delay_ms (unsigned ms)
{
    // The maximum is zeroed too, so that no upper bound from an earlier range call stays behind.
    unit().configure ([=] (auto& s) { s.answerDelayMs = ms; s.answerDelayMaxMs = 0; });
}

void simunit_set_answer_delay_range_ms (unsigned minimumMs, unsigned maximumMs, unsigned seed)
{
    unit().configure ([=] (auto& s)
    {
        s.answerDelayMs = minimumMs;
        s.answerDelayMaxMs = maximumMs;
        s.answerDelayRandom.seed (seed);
    });
}

void simunit_set_code_delay_ms (unsigned char code, unsigned ms)
{
    unit().configure ([=] (auto& s) { s.codeDelayMs[code] = ms; });
}

void simunit_set_command_delay_ms (unsigned ordinal, unsigned ms)
{
    unit().configure ([=] (auto& s) { s.commandDelayMs[ordinal] = ms; });
}

// The stall happens once per reset, in a read that waited and came back empty after that many
// commands. Zero for either value leaves it off.
void simunit_stall_host_after (unsigned ordinal, unsigned ms)
{
    unit().configure ([=] (auto& s)
    {
        s.stallAfterCommand = ordinal;
        s.stallMs = ms;
    });
}

void simunit_set_answers_in_order (int in_order)
{
    unit().configure ([=] (auto& s) { s.answersInOrder = in_order != 0; });
}

void simunit_set_write_delay_ms (unsigned ms)
{
    unit().configure ([=] (auto& s) { s.writeDelayMs = ms; });
}

void simunit_set_verify_answer (unsigned char a, unsigned char b)
{
    unit().configure ([=] (auto& s) { s.verifyA = a; s.verifyB = b; });
}

// If the unit also unplugs on start, this answer is still delivered first: the unit leaves when
// the host has read it.
void simunit_set_answer_start (int answer)
{
    unit().configure ([=] (auto& s) { s.answerStart = answer != 0; });
}

void simunit_set_unplug_on_start (int unplug)
{
    unit().configure ([=] (auto& s) { s.unplugOnStart = unplug != 0; });
}

// With 3, commands 1 to 3 are handled and the fourth onwards is ignored. Zero silences the unit
// from the start, a negative value never does.
void simunit_set_silent_after (int commands)
{
    unit().configure ([=] (auto& s) { s.silentAfterCommands = commands; });
}

// Here zero means off, as does a negative value, unlike in simunit_set_silent_after.
void simunit_set_unplug_after (int commands)
{
    unit().configure ([=] (auto& s) { s.unplugAfterCommands = commands; });
}

// This only chooses the code. The answers that carry it are picked by the SIMUNIT_WRONG_CODE
// effect.
void simunit_set_wrong_code (unsigned char code)
{
    unit().configure ([=] (auto& s) { s.wrongCode = code; });
}

// Writes are numbered from 1 since the last reset, and failed ones take a number too. Repeated
// calls add up.
void simunit_lose_write (unsigned writeNumber)
{
    unit().configure ([=] (auto& s) { s.lostWrites.insert (writeNumber); });
}

// An effect out of range is dropped silently, here and in the four functions below. Count and
// interval replace earlier values, while ordinals, codes and occurrences are added to those
// already set.
void simunit_effect_first (simunit_effect effect, unsigned count)
{
    if (isEffect (effect))
        unit().configure ([=] (auto& s) { s.effects[(size_t) effect].firstCommands = count; });
}

void simunit_effect_every (simunit_effect effect, unsigned k)
{
    if (isEffect (effect))
        unit().configure ([=] (auto& s) { s.effects[(size_t) effect].everyKth = k; });
}

void simunit_effect_command (simunit_effect effect, unsigned ordinal)
{
    if (isEffect (effect))
        unit().configure ([=] (auto& s) { s.effects[(size_t) effect].ordinals.insert (ordinal); });
}

void simunit_effect_code (simunit_effect effect, unsigned char code)
{
    if (isEffect (effect))
        unit().configure ([=] (auto& s) { s.effects[(size_t) effect].codes.insert (code); });
}

// Occurrences start at 1, because handleCommand() counts the frame before it asks whether an
// effect matches.
void simunit_effect_code_occurrence (simunit_effect effect, unsigned char code, unsigned occurrence)
{
    if (isEffect (effect))
        unit().configure ([=] (auto& s) { s.effects[(size_t) effect].codeOccurrences.insert ({ code, occurrence }); });
}

void simunit_gate_answer_to_ordinal (uint64_t ordinal)
{
    if (ordinal == 0)
        return;   // ordinals start at 1

    simunit::AnswerGate::Point point;
    point.ordinal = ordinal;
    unit().configure ([=] (auto& s) { s.gate.addPoint (point); });
}

void simunit_gate_answer_to_code (unsigned char code, unsigned occurrence)
{
    simunit::AnswerGate::Point point;
    point.code = code;
    // Occurrence 0 is taken as the first one, whereas ordinal 0 above adds no point at all.
    point.occurrence = occurrence > 0 ? occurrence : 1;
    unit().configure ([=] (auto& s) { s.gate.addPoint (point); });
}

void simunit_open_gate (void)
{
    unit().openGate();
}

// Returns 1 once a command has shut the gate and 0 on time-out. A hold that already exists is seen
// at once, even with a time-out of 0.
int simunit_wait_for_gate (unsigned timeout_ms)
{
    return unit().waitUntil ([] (const simunit_stats& stats) { return stats.gate_holding != 0; }, timeout_ms) ? 1 : 0;
}

// The payload is encoded into a frame here; simunit_inject_raw sends its bytes as they are, which
// also allows broken frames.
void simunit_inject (const unsigned char* payload, size_t length, unsigned delay_ms)
{
    unit().inject (simunit::UnitFrameCodec::encode (bytesOf (payload, length)), delay_ms);
}

void simunit_inject_raw (const unsigned char* bytes, size_t length, unsigned delay_ms)
{
    unit().inject (bytesOf (bytes, length), delay_ms);
}

void simunit_inject_after_command (unsigned ordinal, const unsigned char* payload, size_t length)
{
    auto bytes = bytesOf (payload, length);
    // Capturing by reference works because configure() runs the change before it returns. The
    // payload is stored unframed and encoded when its command arrives.
    unit().configure ([&] (auto& s) { s.injectAfterCommand.emplace_back (ordinal, bytes); });
}

void simunit_get_stats (simunit_stats* stats)
{
    if (stats != nullptr)
        *stats = unit().getStats();
}

// The predicate runs with the unit's lock held, so it must not call hidapi or control functions:
// they take the same lock and would deadlock.
int simunit_wait_until (int (*predicate) (const simunit_stats*, void*), void* context, unsigned timeout_ms)
{
    if (predicate == nullptr)
        return 0;

    return unit().waitUntil ([=] (const simunit_stats& stats) { return predicate (&stats, context) != 0; },
                             timeout_ms) ? 1 : 0;
}

int simunit_wait_for_frames (unsigned char code, uint64_t count, unsigned timeout_ms)
{
    // Commands lost through SIMUNIT_LOSE_COMMAND count as well, since the counter rises before
    // that effect is applied. A count of 0 is met at once.
    return unit().waitUntil ([=] (const simunit_stats& stats) { return stats.frames_by_code[code] >= count; },
                             timeout_ms) ? 1 : 0;
}

size_t simunit_write_log_size (void)
{
    return unit().getWriteLogSize();
}

int simunit_get_write (size_t index, simunit_write_entry* entry)
{
    return entry != nullptr && unit().getWriteLogEntry (index, *entry) ? 1 : 0;
}

// Fills at most capacity entries in ascending address order but returns the full number of bytes,
// so a call with capacity 0 asks for the size. Either array may be null.
size_t simunit_flash_get (uint32_t* addresses, unsigned char* values, size_t capacity)
{
    auto flash = unit().getFlash();
    size_t index = 0;

    for (auto& [address, value] : flash)
    {
        if (index >= capacity)
            break;

        if (addresses != nullptr)
            addresses[index] = address;

        if (values != nullptr)
            values[index] = value;

        ++index;
    }

    return flash.size();
}

int simunit_flash_read (uint32_t address)
{
    return unit().readFlash (address);
}

// The match must be exact: a programmed byte that is not listed makes it fail, as does a listed
// one that is absent. Listing address 0x10 twice with value 5 is fine, with 5 and 6 it returns 0.
int simunit_flash_equals (const uint32_t* addresses, const unsigned char* values, size_t count)
{
    std::map<uint32_t, uint8_t> expected;

    for (size_t i = 0; i < count; ++i)
    {
        auto [existing, added] = expected.emplace (addresses[i], values[i]);

        if (! added && existing->second != values[i])
            return 0;  // two values for one address cannot describe a flash
    }

    return unit().getFlash() == expected ? 1 : 0;
}

// Success is 0 and failure -1, as in hidapi, not the 1 and 0 of the functions around it. No report
// path needs to be set.
int simunit_write_report (const char* path)
{
    return path != nullptr && unit().writeReport (path, "requested") ? 0 : -1;
}

void simunit_set_report_path (const char* path)
{
    std::string text = path != nullptr ? path : "";
    // The text is copied into the settings during the call, so the caller's buffer may go
    // afterwards.
    unit().configure ([&] (auto& s) { s.reportPath = text; });
}

} // extern "C"
