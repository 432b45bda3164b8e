/*
    The reference host as a Windows console program, for the benchmark under wine
    (bench/wine_bench.py): the same ReferenceHost, over the same patched hidapi as
    Tarrowind.exe, through the virtual unit. Test-only: it never goes into the program or
    its package.

    Usage: ReferenceHost [--polling]

    Says "ready" once started, waits for a line on standard input, updates the unit it
    finds with the embedded image for the unit's bootloader version, says
    "updated ok program_commands=N" (or "updated failed ..."), then waits for standard
    input to end. Waiting both sides of the update lets the benchmark read the process's
    CPU time just before and just after it, without the process's start or end.
*/

#include <cstdio>
#include <hidapi.h>
#include <iostream>
#include <string>

#include "ReferenceHost.h"

int main (int argc, char** argv)
{
    const auto polling = argc > 1 && std::string (argv[1]) == "--polling";

    std::printf ("ready\n");
    std::fflush (stdout);

    std::string line;

    if (! std::getline (std::cin, line))
        return 2;

    ReferenceHost host (polling ? ReferenceHost::AnswerWait::polling : ReferenceHost::AnswerWait::blockingRead);
    const auto ok = host.update (FirmwareImages::forBootloaderVersion);

    if (ok)
    {
        std::printf ("updated ok program_commands=%d\n", host.programCommands);
    }
    else
    {
        // Whether the unit was there at all, and what hidapi last said.
        auto* list = hid_enumerate (0x04d8, 0xf045);
        const auto* error = hid_error (nullptr);
        std::printf ("updated failed program_commands=%d listed=%s hidapi_error=%ls\n", host.programCommands, list != nullptr ? "yes" : "no", error != nullptr ? error : L"none");
        hid_free_enumeration (list);
    }

    std::fflush (stdout);

    while (std::getline (std::cin, line))
    {
    }

    return ok ? 0 : 1;
}
