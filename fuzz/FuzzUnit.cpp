#include "FuzzUnit.h"
#include "FuzzCheck.h"
#include "ReferenceCrc.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace
{
    constexpr juce::uint8 soh = 0x01, eot = 0x04, dle = 0x10;
    constexpr size_t reportSize = 64;
}

FuzzUnit& FuzzUnit::getInstance()
{
    static FuzzUnit unit;
    return unit;
}

void FuzzUnit::begin (bool isThere, juce::uint8 versionMajor, juce::uint8 versionMinor, Image imageToExpect, std::vector<Step> steps)
{
    const std::lock_guard<std::mutex> sl (lock);
    present = isThere;
    unplugged = false;
    major = versionMajor;
    minor = versionMinor;
    image = std::move (imageToExpect);
    script.assign (steps.begin(), steps.end());
    pending.clear();
    held.clear();
    partialFrame.clear();
    delivered.assign (image.lines.size(), false);
    nextLine = lastCommandLine = 0;
    idleReads = 0;
    report = {};
}

FuzzUnit::Report FuzzUnit::getReport() const
{
    const std::lock_guard<std::mutex> sl (lock);
    auto copy = report;
    copy.holdsImage = image.good && std::find (delivered.begin(), delivered.end(), false) == delivered.end();
    return copy;
}

void FuzzUnit::waitUntilIdle (const juce::Thread& worker)
{
    std::unique_lock<std::mutex> sl (lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);

    while (! (pending.empty() && idleReads >= 2))
    {
        if (! worker.isThreadRunning())
            return;

        FUZZ_CHECK (std::chrono::steady_clock::now() < deadline, "the worker never came to rest");
        changed.wait_for (sl, std::chrono::milliseconds (5));
    }
}

void FuzzUnit::expectActivity()
{
    const std::lock_guard<std::mutex> sl (lock);
    idleReads = 0;
}

void FuzzUnit::releaseHeldAnswers()
{
    const std::lock_guard<std::mutex> sl (lock);
    idleReads = 0;
    pending.insert (pending.end(), held.begin(), held.end());
    held.clear();
    changed.notify_all();
}

//==============================================================================
bool FuzzUnit::isPresent() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return present;
}

void FuzzUnit::countEnumeration (bool freed)
{
    const std::lock_guard<std::mutex> sl (lock);
    ++(freed ? report.freedEnumerations : report.enumerations);
}

void FuzzUnit::countOpenAndClose (bool opened)
{
    const std::lock_guard<std::mutex> sl (lock);
    ++(opened ? report.opens : report.closes);
}

void FuzzUnit::countExit()
{
    const std::lock_guard<std::mutex> sl (lock);
    ++report.exits;
}

int FuzzUnit::read (juce::uint8* buffer, size_t length, int timeoutMs)
{
    std::unique_lock<std::mutex> sl (lock);
    changed.notify_all();

    if (pending.empty() && timeoutMs > 0)
        changed.wait_for (sl, std::chrono::milliseconds (timeoutMs), [this] { return ! pending.empty(); });

    if (pending.empty())
    {
        ++idleReads;
        return unplugged ? -1 : 0;
    }

    idleReads = 0;
    auto chunk = std::move (pending.front());
    pending.pop_front();

    if (chunk.fails || unplugged)
        return -1;

    const auto count = std::min (length, chunk.bytes.size());
    std::copy (chunk.bytes.begin(), chunk.bytes.begin() + (long) count, buffer);
    return (int) count;
}

int FuzzUnit::write (const juce::uint8* data, size_t length)
{
    const std::lock_guard<std::mutex> sl (lock);
    changed.notify_all();
    idleReads = 0;
    ++report.writes;

    // Each write is one output report: report ID 0 and at most 64 bytes. A frame longer than
    // that comes as consecutive whole reports, the last one ending with the frame's EOT.
    FUZZ_CHECK (length >= 2 && length <= 1 + reportSize, "a write that is empty or longer than one report");
    FUZZ_CHECK (data[0] == 0, "a report without report ID 0");

    if (unplugged)
    {
        partialFrame.clear();
        return -1;
    }

    if (partialFrame.empty())
        FUZZ_CHECK (data[1] == soh, "a frame that does not start with SOH");

    partialFrame.insert (partialFrame.end(), data + 1, data + length);

    const auto end = findFrameEnd (partialFrame);

    if (end == partialFrame.size())
    {
        FUZZ_CHECK (length == 1 + reportSize, "a short report before the end of a frame");
        return (int) length;
    }

    FUZZ_CHECK (end + 1 == partialFrame.size(), "bytes after a frame's EOT");

    Bytes frame;
    std::swap (frame, partialFrame);
    Bytes content;

    for (size_t i = 1; i + 1 < frame.size(); ++i)
    {
        auto b = frame[i];
        FUZZ_CHECK (b != soh, "an unescaped SOH in a frame");

        if (b == dle)
            b = frame[++i];

        content.push_back (b);
    }

    FUZZ_CHECK (content.size() >= 3, "a frame without a payload");
    const auto crc = referenceCrc (content.data(), content.size() - 2);
    FUZZ_CHECK (content[content.size() - 2] == (crc & 0xff) && content.back() == (crc >> 8), "a frame with a bad CRC");
    content.resize (content.size() - 2);

    const auto code = content[0];
    FUZZ_CHECK (code == 1 || code == 2 || code == 3 || code == 5, "a command the controller never sends");
    FUZZ_CHECK (code == 3 || content.size() == 1, "a command other than program with a payload");

    // Written, whether or not the unit is still there to take it.
    if (code == 5)
        ++report.startsWritten;

    const auto step = nextStep();

    if (step.answer == Answer::unplug)
    {
        unplugged = true;
        partialFrame.clear();
        pending.clear();
        held.clear();
        return -1;
    }

    receive (content);

    if (step.heldUntilTick)
    {
        std::swap (pending, held);
        answer (content, step);
        std::swap (pending, held);
    }
    else
    {
        answer (content, step);
    }

    return (int) length;
}

size_t FuzzUnit::findFrameEnd (const Bytes& frameBytes)
{
    for (size_t i = 1; i < frameBytes.size(); ++i)
    {
        if (frameBytes[i] == dle)
            ++i;
        else if (frameBytes[i] == eot)
            return i;
    }

    return frameBytes.size();
}

//==============================================================================
FuzzUnit::Step FuzzUnit::nextStep()
{
    if (script.empty())
        return {};

    auto step = std::move (script.front());
    script.pop_front();

    if (step.answer != Answer::proper)
        report.onlyProperAnswers = false;

    return step;
}

void FuzzUnit::receive (const Bytes& payload)
{
    switch (payload[0])
    {
        case 2:
            ++report.erases;
            delivered.assign (delivered.size(), false);
            nextLine = lastCommandLine = 0;
            break;

        case 3:
            ++report.programs;
            checkProgramPayload (Bytes (payload.begin() + 1, payload.end()));
            break;

        case 5:
            ++report.starts;
            FUZZ_CHECK (image.good, "the unit was started after a bad image");
            FUZZ_CHECK (std::find (delivered.begin(), delivered.end(), false) == delivered.end(),
                        "the unit was started without every line of the image since its last erase");
            break;

        default:
            break;
    }
}

void FuzzUnit::checkProgramPayload (const Bytes& records)
{
    // The next lines in order, the first line again (programming starts over after an
    // erase answer), or the previous command again (a re-send); never anything else.
    auto carriedAt = [&] (size_t first) -> size_t
    {
        if (first >= image.lines.size() || ! image.lines[first].has_value())
            return 0;

        Bytes expected (*image.lines[first]);
        size_t count = 1;

        if (first + 1 < image.lines.size())
        {
            if (! image.lines[first + 1].has_value())
                return 0;

            expected.insert (expected.end(), image.lines[first + 1]->begin(), image.lines[first + 1]->end());
            count = 2;
        }

        return expected == records ? count : 0;
    };

    for (auto first : { nextLine, (size_t) 0, lastCommandLine })
    {
        if (const auto count = carriedAt (first))
        {
            for (size_t i = first; i < first + count; ++i)
                delivered[i] = true;

            lastCommandLine = first;
            nextLine = first + count;
            return;
        }
    }

    FUZZ_CHECK (false, "a program command that does not carry the image's next lines");
}

void FuzzUnit::answer (const Bytes& payload, const Step& step)
{
    Bytes proper { payload[0] };

    if (payload[0] == 1)
        proper = { 1, major, minor };

    // A starting unit leaves its bootloader without an answer.
    const bool answers = payload[0] != 5;

    if (step.answer == Answer::failedRead)
        pending.push_back ({ {}, true });

    switch (step.answer)
    {
        case Answer::proper:
        case Answer::failedRead:
        case Answer::extra:
            if (answers)
                queueFrame (proper, false);
            break;

        case Answer::twice:
            queueFrame (proper, false);
            queueFrame (proper, false);
            break;

        case Answer::badCrc:    queueFrame (proper, true); break;
        case Answer::framed:    queueFrame (step.bytes, false); break;
        case Answer::raw:       pending.push_back ({ step.bytes, false }); break;
        case Answer::none:
        case Answer::unplug:
        case Answer::kinds:     break;
    }

    if (step.answer == Answer::extra)
        queueFrame (step.bytes, false);
}

void FuzzUnit::queueFrame (const Bytes& payload, bool spoilCrc)
{
    if (payload.empty())
        return;

    auto content = payload;
    const auto crc = referenceCrc (payload.data(), payload.size());
    content.push_back ((juce::uint8) ((crc & 0xff) ^ (spoilCrc ? 0x5a : 0)));
    content.push_back ((juce::uint8) (crc >> 8));

    Bytes frame { soh };

    for (auto b : content)
    {
        if (b == soh || b == eot || b == dle)
            frame.push_back (dle);

        frame.push_back (b);
    }

    frame.push_back (eot);

    // As the unit sends it: 64-byte input reports, the last one padded with zeros.
    for (size_t start = 0; start < frame.size(); start += reportSize)
    {
        Bytes inputReport (frame.begin() + (long) start, frame.begin() + (long) std::min (frame.size(), start + reportSize));
        inputReport.resize (reportSize, 0);
        pending.push_back ({ std::move (inputReport), false });
    }
}

//==============================================================================
// The hidapi calls the controller makes, answered by the one FuzzUnit.
struct hid_device_
{
    int unused = 0;
};

extern "C"
{
    struct hid_device_info* HID_API_EXPORT HID_API_CALL hid_enumerate (unsigned short vendorId, unsigned short productId)
    {
        auto& unit = FuzzUnit::getInstance();
        unit.countEnumeration (false);

        if (! unit.isPresent())
            return nullptr;

        auto* info = new hid_device_info {};
        info->path = strdup ("fuzz-unit");
        info->vendor_id = vendorId;
        info->product_id = productId;
        return info;
    }

    void HID_API_EXPORT HID_API_CALL hid_free_enumeration (struct hid_device_info* devices)
    {
        FuzzUnit::getInstance().countEnumeration (true);

        while (devices != nullptr)
        {
            auto* next = devices->next;
            std::free (devices->path);
            delete devices;
            devices = next;
        }
    }

    hid_device* HID_API_EXPORT HID_API_CALL hid_open_path (const char* path)
    {
        FUZZ_CHECK (std::strcmp (path, "fuzz-unit") == 0, "opened a path that was not listed");
        FuzzUnit::getInstance().countOpenAndClose (true);
        return new hid_device_();
    }

    int HID_API_EXPORT HID_API_CALL hid_set_nonblocking (hid_device*, int nonblock)
    {
        FUZZ_CHECK (nonblock == 1, "reads must not block");
        return 0;
    }

    int HID_API_EXPORT HID_API_CALL hid_read (hid_device* device, unsigned char* data, size_t length)
    {
        FUZZ_CHECK (device != nullptr, "a read without a device");
        return FuzzUnit::getInstance().read (data, length, 0);
    }

    int HID_API_EXPORT HID_API_CALL hid_read_timeout (hid_device* device, unsigned char* data, size_t length, int milliseconds)
    {
        FUZZ_CHECK (device != nullptr, "a read without a device");
        FUZZ_CHECK (milliseconds >= 0 && milliseconds <= 10, "a read that may block the worker for long");
        return FuzzUnit::getInstance().read (data, length, milliseconds);
    }

    int HID_API_EXPORT HID_API_CALL hid_write (hid_device* device, const unsigned char* data, size_t length)
    {
        FUZZ_CHECK (device != nullptr, "a write without a device");
        return FuzzUnit::getInstance().write (data, length);
    }

    void HID_API_EXPORT HID_API_CALL hid_close (hid_device* device)
    {
        FuzzUnit::getInstance().countOpenAndClose (false);
        delete device; // a second close of the same handle shows under ASan
    }

    int HID_API_EXPORT HID_API_CALL hid_exit()
    {
        FuzzUnit::getInstance().countExit();
        return 0;
    }
}
