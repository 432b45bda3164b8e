#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <hidapi/hidapi.h>
#include <thread>
#include <vector>

/*
    Carries reports between the virtual unit's driver and the bootloader model while the
    unit is plugged in: every output report the host writes goes to the model as a write,
    and every report the model answers goes to the host as an input report, as soon as the
    model lets it be read (its answer delay included).

    When the model says it is gone (a read or write fails: it was unplugged, or left by
    itself after a command), unitGone is called once, from one of the relay's threads.
*/
class ReportRelay
{
public:
    /* What went through relays, over every plug: reports each way, and when the first and
       the last output report reached the model (ms on the performance counter). The gaps
       between consecutive output reports are kept too, for their median (a time per
       command that a busy machine's slow spells move less than the mean); they are read
       once no relay runs. */
    struct Counts
    {
        std::atomic<unsigned long> outputReports { 0 }, inputReports { 0 };
        std::atomic<double> firstOutputMs { 0 }, lastOutputMs { 0 };
        std::vector<double> outputGapsMs;

        double medianOutputGapMs();
    };

    ReportRelay (HANDLE controlDevice, hid_device* unitModel, Counts& counts, std::function<void()> unitGone);

    /* Stops both threads; what the host writes afterwards stays with the driver. */
    ~ReportRelay();

    ReportRelay (const ReportRelay&) = delete;
    ReportRelay& operator= (const ReportRelay&) = delete;

private:
    void carryOutputReports();
    void carryInputReports();
    bool giveInput (const unsigned char* report);
    void reportGone();

    HANDLE control;
    hid_device* model;
    Counts& counts;
    std::function<void()> onGone;
    HANDLE stopEvent;
    std::atomic<bool> stopping { false };
    std::atomic<bool> goneReported { false };
    std::thread outputThread, inputThread;
};
