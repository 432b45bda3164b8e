/*
    The program's hidapi (the Windows backend, built as the program is) against the
    virtual unit, with this process playing the unit's side through the control device.
    Prints what it saw as key=value lines:

      hidapi_probe exchange        enumerate, open, write a report and read one back
      hidapi_probe write-timeout   writes while the unit stalls for longer than
                                   hid_write's time-out and then takes reports slowly:
                                   what each returns, when, and whether the unit had
                                   taken its report by then
      hidapi_probe round-trips     500 reports written and answered at once, as the
                                   program's worker writes and reads: the mean time
      hidapi_probe listings        200 listings of the unit's IDs, as the program's watch
                                   for the unit makes them: what one takes, in time and
                                   in this process's CPU (wine's own processes are
                                   measured from outside)

    The virtual unit must be plugged in; only listings works without its control device
    (the unit's side may hold it).
*/

#include <windows.h>

#include <hidapi/hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "virtual_unit_control.h"
#include "virtual_unit_device.h"

static HANDLE control = INVALID_HANDLE_VALUE;

static double nowMs (void)
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter (&counter);
    QueryPerformanceFrequency (&frequency);
    return 1000.0 * (double) counter.QuadPart / (double) frequency.QuadPart;
}

typedef struct
{
    OVERLAPPED overlapped;
    BYTE report[VIRTUAL_UNIT_REPORT_SIZE];
    DWORD returned;
    BOOL pending, done;
} Take;

static void startTake (Take* take)
{
    memset (take, 0, sizeof (*take));
    take->overlapped.hEvent = CreateEventW (NULL, TRUE, FALSE, NULL);
    take->done = DeviceIoControl (control, IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT, NULL, 0, take->report, sizeof (take->report), &take->returned, &take->overlapped);
    take->pending = ! take->done && GetLastError() == ERROR_IO_PENDING;
}

/* The first byte of the report the unit took, or -1 if none came within ms. */
static int finishTake (Take* take, DWORD ms)
{
    if (take->pending && WaitForSingleObject (take->overlapped.hEvent, ms) == WAIT_OBJECT_0)
        take->done = GetOverlappedResult (control, &take->overlapped, &take->returned, FALSE);

    return take->done ? take->report[0] : -1;
}

static BOOL giveInput (BYTE first)
{
    BYTE report[VIRTUAL_UNIT_REPORT_SIZE] = { first };
    OVERLAPPED overlapped = { 0 };
    DWORD returned;
    BOOL done;

    overlapped.hEvent = CreateEventW (NULL, TRUE, FALSE, NULL);
    done = DeviceIoControl (control, IOCTL_VIRTUAL_UNIT_GIVE_INPUT, report, sizeof (report), NULL, 0, &returned, &overlapped);

    if (! done && GetLastError() == ERROR_IO_PENDING)
        done = GetOverlappedResult (control, &overlapped, &returned, TRUE);

    CloseHandle (overlapped.hEvent);
    return done;
}

static hid_device* openUnit (void)
{
    struct hid_device_info* list = hid_enumerate (VIRTUAL_UNIT_VENDOR_ID, VIRTUAL_UNIT_PRODUCT_ID);
    hid_device* device = NULL;
    int count = 0, waited;

    /* The class driver lists the device a little after its driver was installed. */
    for (waited = 0; list == NULL && waited < 10000; waited += 50)
    {
        Sleep (50);
        list = hid_enumerate (VIRTUAL_UNIT_VENDOR_ID, VIRTUAL_UNIT_PRODUCT_ID);
    }

    for (struct hid_device_info* entry = list; entry != NULL; entry = entry->next)
    {
        printf ("listed=%04x:%04x usage_page=0x%04x bus_type=%d path=%s\n",
                entry->vendor_id,
                entry->product_id,
                entry->usage_page,
                (int) entry->bus_type,
                entry->path);

        if (count++ == 0)
            device = hid_open_path (entry->path);
    }

    hid_free_enumeration (list);
    printf ("listed_count=%d\nopened=%d\n", count, device != NULL);

    if (count == 0)
        printf ("enumerate_error=%ls\n", hid_error (NULL));

    return device;
}

static int exchange (hid_device* device)
{
    unsigned char frame[65] = { 0, 0x01, 0x02, 0x03 };
    unsigned char answer[245];
    Take take;
    int written, read;

    startTake (&take);
    written = hid_write (device, frame, 4);
    printf ("write_result=%d\ntaken_first=%d\n", written, finishTake (&take, 5000));

    giveInput (0x42);
    read = hid_read_timeout (device, answer, sizeof (answer), 5000);
    printf ("read_result=%d first=0x%02x\n", read, read > 0 ? answer[0] : 0);
    return written > 0 && read == VIRTUAL_UNIT_REPORT_SIZE && answer[0] == 0x42 ? 0 : 1;
}

/* A unit that stalls: takes nothing for stallMs, then one report every gapMs. */
typedef struct
{
    DWORD stallMs, gapMs;
    volatile LONG taken[8];
    volatile LONG count;
    volatile LONG stop;
} SlowUnit;

static DWORD WINAPI takeSlowly (void* context)
{
    SlowUnit* unit = (SlowUnit*) context;
    Take take;

    Sleep (unit->stallMs);

    while (! unit->stop && unit->count < 8)
    {
        int first;

        startTake (&take);

        while ((first = finishTake (&take, 50)) < 0 && ! unit->stop)
            ;

        if (first < 0)
        {
            CancelIoEx (control, &take.overlapped);
            break;
        }

        CloseHandle (take.overlapped.hEvent);
        unit->taken[unit->count] = first;
        InterlockedIncrement (&unit->count);
        Sleep (unit->gapMs);
    }

    return 0;
}

/* Whether the unit took the report within ms: the take and the host's write complete
   together, and the unit's thread counts it a moment later. */
static BOOL takenWithin (SlowUnit* unit, int marker, DWORD ms)
{
    for (DWORD waited = 0;; waited += 5)
    {
        for (LONG i = 0; i < unit->count; ++i)
            if (unit->taken[i] == marker)
                return TRUE;

        if (waited >= ms)
            return FALSE;

        Sleep (5);
    }
}

/* Four writes while the unit first stalls for longer than hid_write's time-out, then
   takes a report every 600 ms. A write that reports success must have reached the unit
   by then; one whose report the unit takes only later (600 ms, more than the 300 ms
   allowed for the unit's thread to note it) was answered by another write's completion. */
static int writeTimeout (hid_device* device)
{
    SlowUnit unit = { 1500, 600, { 0 }, 0, 0 };
    HANDLE taker = CreateThread (NULL, 0, takeSlowly, &unit, 0, NULL);
    double started = nowMs();
    int mixedUp = 0, i;

    for (i = 0; i < 4; ++i)
    {
        unsigned char frame[65] = { 0 };
        double before = nowMs();
        int result;

        frame[1] = (unsigned char) (0xA1 + i);
        result = hid_write (device, frame, 8);

        const double took = nowMs() - before;
        const BOOL ownTaken = takenWithin (&unit, frame[1], 300);

        printf ("write_%d=%d at_ms=%.0f took_ms=%.0f own_report_taken=%d\n", i + 1, result, before - started, took, ownTaken);

        if (result > 0 && ! ownTaken)
            ++mixedUp;
    }

    /* Whatever is left pending is taken before the device is closed. */
    Sleep (2 * unit.gapMs);
    unit.stop = 1;
    WaitForSingleObject (taker, INFINITE);
    CloseHandle (taker);

    printf ("writes_succeeded_before_their_report_was_taken=%d\n", mixedUp);
    return 0;
}

/* The unit answers every report at once, from a thread of its own. */
static DWORD WINAPI echoUnit (void* context)
{
    volatile LONG* stop = (volatile LONG*) context;
    Take take;
    int first;

    while (! *stop)
    {
        startTake (&take);

        while ((first = finishTake (&take, 50)) < 0 && ! *stop)
            ;

        if (first < 0)
            CancelIoEx (control, &take.overlapped);
        else
            giveInput ((BYTE) first);

        CloseHandle (take.overlapped.hEvent);
    }

    return 0;
}

/* Write a report, read the answer, as the program's worker does, many times over. */
static int roundTrips (hid_device* device)
{
    const int count = 500;
    volatile LONG stop = 0;
    HANDLE unit = CreateThread (NULL, 0, echoUnit, (void*) &stop, 0, NULL);
    double started = nowMs(), slowest = 0;
    int answered = 0;

    for (int i = 0; i < count; ++i)
    {
        unsigned char frame[65] = { 0, (unsigned char) (i & 0x7F) };
        unsigned char answer[245];
        double before = nowMs();
        int read;

        hid_write (device, frame, 8);

        while ((read = hid_read_timeout (device, answer, sizeof (answer), 1)) == 0 && nowMs() - before < 1000)
            ;

        if (read > 0 && answer[0] == frame[1])
            ++answered;

        if (nowMs() - before > slowest)
            slowest = nowMs() - before;
    }

    printf ("round_trips=%d answered=%d mean_ms=%.3f slowest_ms=%.1f\n", count, answered, (nowMs() - started) / count, slowest);
    stop = 1;
    WaitForSingleObject (unit, INFINITE);
    CloseHandle (unit);
    return answered == count ? 0 : 1;
}

static double processCpuMs (void)
{
    FILETIME created, exited, kernel, user;
    ULARGE_INTEGER k, u;
    GetProcessTimes (GetCurrentProcess(), &created, &exited, &kernel, &user);
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double) (k.QuadPart + u.QuadPart) / 10000.0;
}

static int compareDoubles (const void* a, const void* b)
{
    const double x = *(const double*) a, y = *(const double*) b;
    return (x > y) - (x < y);
}

static int listings (void)
{
    enum { count = 200 };
    double took[count];
    int listed = 0;
    double started, cpuStarted;
    int i;

    printf ("hid_init=%d\n", hid_init());
    started = nowMs();
    cpuStarted = processCpuMs();

    for (i = 0; i < count; ++i)
    {
        const double before = nowMs();
        struct hid_device_info* list = hid_enumerate (VIRTUAL_UNIT_VENDOR_ID, VIRTUAL_UNIT_PRODUCT_ID);
        took[i] = nowMs() - before;
        listed += list != NULL;
        hid_free_enumeration (list);
    }

    printf ("listings=%d listed_unit=%d mean_ms=%.3f cpu_ms_each=%.3f\n", count, listed, (nowMs() - started) / count,
            (processCpuMs() - cpuStarted) / count);
    qsort (took, count, sizeof (took[0]), compareDoubles);
    printf ("median_ms=%.3f slowest_ms=%.3f\n", took[count / 2], took[count - 1]);
    hid_exit();
    return listed == count ? 0 : 1;
}

int main (int argc, char** argv)
{
    hid_device* device;
    int result;

    setvbuf (stdout, NULL, _IONBF, 0);

    if (argc != 2 || (strcmp (argv[1], "exchange") != 0 && strcmp (argv[1], "write-timeout") != 0
                      && strcmp (argv[1], "round-trips") != 0 && strcmp (argv[1], "listings") != 0))
    {
        printf ("usage: hidapi_probe exchange | write-timeout | round-trips | listings\n");
        return 2;
    }

    if (strcmp (argv[1], "listings") == 0)
        return listings();

    if ((control = virtualUnitOpenControl()) == INVALID_HANDLE_VALUE)
    {
        printf ("error=the control device cannot be opened (%lu)\n", GetLastError());
        return 1;
    }

    printf ("hid_init=%d\n", hid_init());

    if ((device = openUnit()) == NULL)
        return 1;

    if (strcmp (argv[1], "exchange") == 0)
        result = exchange (device);
    else if (strcmp (argv[1], "write-timeout") == 0)
        result = writeTimeout (device);
    else
        result = roundTrips (device);

    hid_close (device);
    hid_exit();
    CloseHandle (control);
    return result;
}
