/*
 * Carries reports both ways between the driver's control device and the unit's model, with one
 * thread for each direction. The output thread waits on an overlapped driver request and writes
 * what it takes to the model; the input thread polls the model and hands its answers to the
 * driver. Both update the caller's counts, and either can report the unit gone. The destructor
 * stops and joins them, after which the counts' gaps can be read.
 */
#include "ReportRelay.h"

#include <algorithm>
#include <cstring>

#include "virtual_unit_control.h"

namespace
{
    // How long a read of the model waits before the thread looks whether it must stop.
    constexpr int modelReadWaitMs = 20;

    // The device's buffer is full only if the host stopped reading; the model's answer
    // waits for it as it would in the unit.
    constexpr DWORD fullBufferRetryMs = 1;

    double nowMs()
    {
        LARGE_INTEGER counter, frequency;
        QueryPerformanceCounter (&counter);
        QueryPerformanceFrequency (&frequency);
        return 1000.0 * (double) counter.QuadPart / (double) frequency.QuadPart;
    }
}

// Partly reorders the gaps in place, so they no longer follow time afterwards. With an even count
// it takes the upper middle one: 5, 1, 3, 9 gives index 2, which is 5.
double ReportRelay::Counts::medianOutputGapMs()
{
    if (outputGapsMs.empty())
        return 0;

    const auto middle = outputGapsMs.begin() + (std::ptrdiff_t) (outputGapsMs.size() / 2);
    std::nth_element (outputGapsMs.begin(), middle, outputGapsMs.end());
    return *middle;
}

ReportRelay::ReportRelay (HANDLE controlDevice, hid_device* unitModel, Counts& relayCounts, std::function<void()> unitGone)
    : control (controlDevice),
      model (unitModel),
      counts (relayCounts),
      onGone (std::move (unitGone)),
      stopEvent (CreateEventW (nullptr, TRUE, FALSE, nullptr))
{
    // Started in the body, once the members both threads use are initialised.
    outputThread = std::thread ([this] { carryOutputReports(); });
    inputThread = std::thread ([this] { carryInputReports(); });
}

ReportRelay::~ReportRelay()
{
    // The event wakes the output thread from its endless wait; the input thread sees the flag
    // after its read times out. The event is closed only after both joins.
    stopping = true;
    SetEvent (stopEvent);
    outputThread.join();
    inputThread.join();
    CloseHandle (stopEvent);
}

void ReportRelay::reportGone()
{
    // Both threads can fail at once, and the exchange lets only the first one through. The
    // callback runs on a relay thread, so it must not destroy the relay, which would join that
    // same thread.
    if (! goneReported.exchange (true))
        onGone();
}

void ReportRelay::carryOutputReports()
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);

    while (! stopping)
    {
        unsigned char report[VIRTUAL_UNIT_REPORT_SIZE + 1] = { 0 };
        DWORD taken = 0;
        ResetEvent (overlapped.hEvent);

        auto done = DeviceIoControl (control, IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT, nullptr, 0, report + 1, VIRTUAL_UNIT_REPORT_SIZE, &taken, &overlapped);

        if (! done && GetLastError() == ERROR_IO_PENDING)
        {
            const HANDLE events[] = { overlapped.hEvent, stopEvent };

            if (WaitForMultipleObjects (2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
            {
                // The request still points at this stack frame, so its cancellation must finish
                // before the loop is left.
                CancelIoEx (control, &overlapped);
                GetOverlappedResult (control, &overlapped, &taken, TRUE);
                break;
            }

            done = GetOverlappedResult (control, &overlapped, &taken, FALSE);
        }

        if (! done)
        {
            // The control device itself failed: nothing more can be carried.
            reportGone();
            break;
        }

        const auto takenMs = nowMs();

        // Reports at 10, 12 and 15 ms give a first of 10, gaps of 2 and 3, and a last of 15.
        if (counts.outputReports++ == 0)
            counts.firstOutputMs = takenMs;
        else
            counts.outputGapsMs.push_back (takenMs - counts.lastOutputMs);

        counts.lastOutputMs = takenMs;

        // Report ID 0, then the report, as a host writes it.
        if (hid_write (model, report, sizeof (report)) < 0)
        {
            reportGone();
            break;
        }
    }

    CloseHandle (overlapped.hEvent);
}

bool ReportRelay::giveInput (const unsigned char* report)
{
    OVERLAPPED overlapped {};
    overlapped.hEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;

    auto done = DeviceIoControl (control, IOCTL_VIRTUAL_UNIT_GIVE_INPUT, (void*) report, VIRTUAL_UNIT_REPORT_SIZE, nullptr, 0, &returned, &overlapped);

    if (! done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult (control, &overlapped, &returned, TRUE);

    // Read before CloseHandle, which could change the last error.
    const auto error = done ? ERROR_SUCCESS : GetLastError();
    CloseHandle (overlapped.hEvent);

    if (error == ERROR_BUSY && ! stopping)
    {
        Sleep (fullBufferRetryMs);
        return giveInput (report);
    }

    return done;
}

void ReportRelay::carryInputReports()
{
    while (! stopping)
    {
        unsigned char report[VIRTUAL_UNIT_REPORT_SIZE];
        const auto length = hid_read_timeout (model, report, sizeof (report), modelReadWaitMs);

        if (length < 0)
        {
            reportGone();
            break;
        }

        if (length == 0)
            continue;

        // The driver is always given a full-size report, so a shorter answer is filled with zeros.
        if (length < VIRTUAL_UNIT_REPORT_SIZE)
            std::memset (report + length, 0, (size_t) (VIRTUAL_UNIT_REPORT_SIZE - length));

        // Refused only once the device is gone, which the unplug that follows makes plain.
        if (giveInput (report))
            ++counts.inputReports;
    }
}
