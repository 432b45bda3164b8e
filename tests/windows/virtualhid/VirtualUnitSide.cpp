/*
    The unit's side of the virtual unit, for the tests under wine: the simulated unit's
    bootloader model (tests/simunit, configured by the same TARROWIND_SIM_* variables)
    behind the virtual HID device that the driver makes. The program under test talks to
    the device through Windows' HID stack; this process carries the reports between the
    driver's control device and the model.

    Usage: VirtualUnitSide INF_PATH

    Reads commands from standard input, one a line, and says what happened on standard
    output, one event a line:

      plug     the model comes back (if it was gone) and the device is created  -> plugged
      unplug   the model goes and the device is removed                         -> unplugged
      quit     the device is removed, the model writes its report    -> relayed ... (then exit)

    At start the device is plugged in unless the model is absent (TARROWIND_SIM_ABSENT=1);
    "ready" follows either way. The model's switches for late, lost, repeated and
    damaged answers, silence and the version work as with the unit linked in; the ones
    that count the program's enumerations (TARROWIND_SIM_APPEAR_AFTER_*) would count this
    process's instead: plug stands for them. When the model leaves by itself (TARROWIND_SIM_UNPLUG_AFTER,
    TARROWIND_SIM_UNPLUG_ON_START), the device is removed and "left" is printed. The last
    line counts the reports relayed each way and gives the time from the first output report
    to the last and the median gap between two.

    TARROWIND_VIRTUAL_UNIT_DELAY_RANGE_MS=1-3 draws each answer's delay between the two
    (microsecond steps, from a fixed seed, so that hosts taking turns on fresh unit's
    sides get the same answer times), as the benchmark's in-process unit does.
*/

#include <windows.h>

#include <setupapi.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <hidapi/hidapi.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ReportRelay.h"
#include "simunit_control.h"
#include "virtual_unit_control.h"
#include "virtual_unit_device.h"

namespace
{
    // The first plug loads the driver; the HID stack lists the device a little later.
    constexpr DWORD startWaitMs = 60000;
    constexpr DWORD pollMs = 20;

    void say (const std::string& line)
    {
        std::printf ("%s\n", line.c_str());
        std::fflush (stdout);
    }

    // Whether the HID stack lists a present device with the unit's IDs.
    bool listedByHidStack()
    {
        GUID hidGuid { 0x4d1e55b2, 0xf16f, 0x11cf, { 0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30 } };
        HDEVINFO set = SetupDiGetClassDevsW (&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);

        if (set == INVALID_HANDLE_VALUE)
            return false;

        SP_DEVICE_INTERFACE_DATA interfaceData {};
        interfaceData.cbSize = sizeof (interfaceData);
        bool found = false;

        for (DWORD index = 0; ! found && SetupDiEnumDeviceInterfaces (set, nullptr, &hidGuid, index, &interfaceData); ++index)
        {
            unsigned char buffer[sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * sizeof (WCHAR)];
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*> (buffer);
            detail->cbSize = sizeof (*detail);

            if (SetupDiGetDeviceInterfaceDetailW (set, &interfaceData, detail, sizeof (buffer), nullptr, nullptr))
                found = std::wcsstr (detail->DevicePath, L"vid_04d8&pid_f045") != nullptr;
        }

        SetupDiDestroyDeviceInfoList (set);
        return found;
    }

    void applyAnswerDelayRange()
    {
        unsigned minimumMs = 0, maximumMs = 0;

        if (const auto* range = std::getenv ("TARROWIND_VIRTUAL_UNIT_DELAY_RANGE_MS"))
        {
            if (std::sscanf (range, "%u-%u", &minimumMs, &maximumMs) == 2 && maximumMs > minimumMs)
                simunit_set_answer_delay_range_ms (minimumMs, maximumMs, 20261217u);
            else
                say (std::string ("error: TARROWIND_VIRTUAL_UNIT_DELAY_RANGE_MS is not MIN-MAX: ") + range);
        }
    }

    template <typename Condition>
    bool waitUntil (Condition condition)
    {
        for (DWORD waited = 0; waited < startWaitMs; waited += pollMs)
        {
            if (condition())
                return true;

            Sleep (pollMs);
        }

        return condition();
    }

    //==============================================================================
    class UnitSide
    {
    public:
        explicit UnitSide (std::wstring infPath)
            : inf (std::move (infPath))
        {
        }

        int run()
        {
            std::thread commandReader ([this] { readCommands(); });
            commandReader.detach();

            applyAnswerDelayRange();

            // A device left behind by an earlier unit's side that did not end goes first.
            virtualUnitUnplug();

            {
                auto* list = hid_enumerate (VIRTUAL_UNIT_VENDOR_ID, VIRTUAL_UNIT_PRODUCT_ID);
                const bool present = list != nullptr;
                hid_free_enumeration (list);

                if (present)
                    plugIn();
            }

            say ("ready");

            for (;;)
            {
                std::string command;
                bool left = false;

                {
                    std::unique_lock<std::mutex> guard (lock);
                    changed.wait (guard, [this] { return modelLeft || ! commands.empty(); });
                    left = modelLeft;
                    modelLeft = false;

                    if (! left)
                    {
                        command = commands.front();
                        commands.pop_front();
                    }
                }

                if (left)
                {
                    removeDevice ("left");
                }
                else if (command == "plug")
                {
                    if (model == nullptr)
                    {
                        simunit_plug_in();
                        plugIn();
                    }
                    else
                    {
                        say ("plugged");
                    }
                }
                else if (command == "unplug")
                {
                    simunit_unplug();
                    removeDevice ("unplugged");
                }
                else if (command == "quit")
                {
                    break;
                }
                else if (! command.empty())
                {
                    say ("error: unknown command " + command);
                }
            }

            // The device goes with the unit's side; the model writes its report.
            relay.reset();

            if (model != nullptr)
            {
                hid_close (model);
                virtualUnitUnplug();
            }

            hid_exit();

            char line[240];
            std::snprintf (line, sizeof (line), "relayed output_reports=%lu input_reports=%lu first_to_last_output_ms=%.1f median_output_gap_ms=%.3f",
                           counts.outputReports.load(), counts.inputReports.load(), counts.lastOutputMs - counts.firstOutputMs,
                           counts.medianOutputGapMs());
            say (line);
            return 0;
        }

    private:
        void readCommands()
        {
            std::string line;

            while (std::getline (std::cin, line))
            {
                if (! line.empty() && line.back() == '\r')
                    line.pop_back();

                post (line);
            }

            post ("quit");
        }

        void post (const std::string& command)
        {
            std::lock_guard<std::mutex> guard (lock);
            commands.push_back (command);
            changed.notify_all();
        }

        void modelGone()
        {
            std::lock_guard<std::mutex> guard (lock);
            modelLeft = true;
            changed.notify_all();
        }

        void plugIn()
        {
            auto* list = hid_enumerate (VIRTUAL_UNIT_VENDOR_ID, VIRTUAL_UNIT_PRODUCT_ID);
            model = list != nullptr ? hid_open_path (list->path) : nullptr;
            hid_free_enumeration (list);

            if (model == nullptr)
            {
                say ("error: the unit's model cannot be opened");
                return;
            }

            if (const auto error = virtualUnitPlugIn (inf.c_str()); error != ERROR_SUCCESS)
            {
                say ("error: the device could not be installed (" + std::to_string (error) + ")");
                return;
            }

            if (control == INVALID_HANDLE_VALUE
                && ! waitUntil ([this] { return (control = virtualUnitOpenControl()) != INVALID_HANDLE_VALUE; }))
            {
                say ("error: the driver's control device cannot be opened (" + std::to_string (GetLastError()) + ")");
                return;
            }

            relay = std::make_unique<ReportRelay> (control, model, counts, [this] { modelGone(); });

            if (! waitUntil (listedByHidStack))
            {
                say ("error: the HID stack does not list the device");
                return;
            }

            say ("plugged");
        }

        void removeDevice (const std::string& event)
        {
            relay.reset();

            // The relay may have seen the model go on the way: this removal is the one.
            {
                std::lock_guard<std::mutex> guard (lock);
                modelLeft = false;
            }

            if (model != nullptr)
            {
                hid_close (model);
                model = nullptr;
            }

            if (const auto error = virtualUnitUnplug(); error != ERROR_SUCCESS)
                say ("error: the device could not be removed (" + std::to_string (error) + ")");

            say (event);
        }

        std::wstring inf;
        HANDLE control = INVALID_HANDLE_VALUE;
        hid_device* model = nullptr;
        std::unique_ptr<ReportRelay> relay;
        ReportRelay::Counts counts;

        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> commands;
        bool modelLeft = false;
    };
}

int wmain (int argc, wchar_t** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: VirtualUnitSide INF_PATH\n");
        return 2;
    }

    return UnitSide (argv[1]).run();
}
