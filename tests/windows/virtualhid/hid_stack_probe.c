/*
    Asks the HID stack the program runs on what it does with the virtual unit, playing
    the unit's side itself through the control device, and prints what it saw as
    key=value lines:

      hid_stack_probe plug INF     plug the virtual unit in (install its driver)
      hid_stack_probe unplug       remove it
      hid_stack_probe probe INF    the unit must be plugged in; reports lengths, a write
                                   and a read, the input queue, then unplugs the unit
                                   with a read and a write pending and reports the errors

    The host side uses the calls hidapi's Windows backend makes: CreateFile on the
    interface path, overlapped ReadFile and WriteFile, HidD_* and HidP_GetCaps.
*/

#include <windows.h>

#include <hidsdi.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "virtual_unit_control.h"
#include "virtual_unit_device.h"

#define WAIT_MS 10000

/* Opened once by wmain, for the probe command only, before any probe runs. controlRequest uses it
   to act as the unit's side, while the device handle acts as the host's side. */
static HANDLE control = INVALID_HANDLE_VALUE;

/* Reads GetLastError itself, so it belongs right after the failed call, before anything can
   overwrite the code. It ends the process, so callers carry on without a return. */
static void fail (const char* what)
{
    printf ("error=%s failed with %lu\n", what, GetLastError());
    exit (1);
}

/* The interface path of the first present HID device with the unit's IDs, or FALSE. */
static BOOL findUnit (WCHAR* path, DWORD capacity)
{
    GUID hidGuid;
    HDEVINFO set;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    BOOL found = FALSE;
    DWORD index;

    HidD_GetHidGuid (&hidGuid);
    set = SetupDiGetClassDevsW (&hidGuid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);

    if (set == INVALID_HANDLE_VALUE)
        return FALSE;

    interfaceData.cbSize = sizeof (interfaceData);

    /* Testing found first ends the loop at the first match. Interfaces that cannot be described or
       opened are skipped. */
    for (index = 0; ! found && SetupDiEnumDeviceInterfaces (set, NULL, &hidGuid, index, &interfaceData); ++index)
    {
        /* Room for the structure and MAX_PATH more characters. A longer path makes the detail call
           fail, and that interface is passed over. */
        BYTE buffer[sizeof (SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * sizeof (WCHAR)];
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_W*) buffer;
        HIDD_ATTRIBUTES attributes;
        HANDLE device;

        /* The size of the fixed structure, not of the buffer, which is passed separately; setupapi
           refuses any other value. */
        detail->cbSize = sizeof (*detail);

        if (! SetupDiGetDeviceInterfaceDetailW (set, &interfaceData, detail, sizeof (buffer), NULL, NULL))
            continue;

        /* No access rights are requested, which is enough to read the attributes and also works on
           devices that refuse reading and writing, such as keyboards in use by the system. */
        device = CreateFileW (detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);

        if (device == INVALID_HANDLE_VALUE)
            continue;

        attributes.Size = sizeof (attributes);

        if (HidD_GetAttributes (device, &attributes) && attributes.VendorID == VIRTUAL_UNIT_VENDOR_ID
            && attributes.ProductID == VIRTUAL_UNIT_PRODUCT_ID)
        {
            lstrcpynW (path, detail->DevicePath, (int) capacity);
            found = TRUE;
        }

        CloseHandle (device);
    }

    SetupDiDestroyDeviceInfoList (set);
    return found;
}

/* Makes an overlapped request look like a blocking one: a call that completes at once returns
   directly, and a pending one is waited for through its event. TRUE means the request itself
   succeeded, with *returned holding the bytes it delivered. */
static BOOL controlRequest (DWORD code, const BYTE* input, DWORD inputLength, BYTE* output, DWORD outputLength, DWORD* returned)
{
    OVERLAPPED overlapped = { 0 };
    BOOL done;

    overlapped.hEvent = CreateEventW (NULL, TRUE, FALSE, NULL);
    done = DeviceIoControl (control, code, (void*) input, inputLength, output, outputLength, returned, &overlapped);

    if (! done && GetLastError() == ERROR_IO_PENDING && WaitForSingleObject (overlapped.hEvent, WAIT_MS) == WAIT_OBJECT_0)
        done = GetOverlappedResult (control, &overlapped, returned, FALSE);

    CloseHandle (overlapped.hEvent);
    return done;
}

/* Plays the unit sending one report whose bytes count up from first, wrapping past 255: giveInput
   (100) sends 100, 101, 102 and so on. There is no report ID here, so the host finds first at
   index 1 of its read buffer. */
static BOOL giveInput (BYTE first)
{
    BYTE report[VIRTUAL_UNIT_REPORT_SIZE];
    DWORD returned;
    int i;

    for (i = 0; i < VIRTUAL_UNIT_REPORT_SIZE; ++i)
        report[i] = (BYTE) (first + i);

    return controlRequest (IOCTL_VIRTUAL_UNIT_GIVE_INPUT, report, sizeof (report), NULL, 0, &returned);
}

/* One host-side read or write. startTransfer creates its event and finishTransfer closes it, so
   each start needs exactly one finish. The structure must stay in place in between, because the
   system writes to overlapped and buffer until the operation ends. */
typedef struct
{
    OVERLAPPED overlapped;
    /* Byte 0 is the report ID and the data follows, hence one byte more than the unit's report. */
    BYTE buffer[VIRTUAL_UNIT_REPORT_SIZE + 1];
    BOOL completedAtOnce;
    DWORD error; /* of the call itself, when it did not complete at once */
} Transfer;

/* Only overlapped is cleared, so a write's data must be in the buffer beforehand. An error of
   ERROR_IO_PENDING is the normal result for an operation still under way; other errors mean that
   it never started. */
static void startTransfer (HANDLE device, Transfer* transfer, BOOL write, DWORD length)
{
    DWORD count = 0;
    BOOL done;

    memset (&transfer->overlapped, 0, sizeof (transfer->overlapped));
    transfer->overlapped.hEvent = CreateEventW (NULL, FALSE, FALSE, NULL);
    done = write ? WriteFile (device, transfer->buffer, length, &count, &transfer->overlapped)
                 : ReadFile (device, transfer->buffer, length, &count, &transfer->overlapped);
    transfer->completedAtOnce = done;
    transfer->error = done ? ERROR_SUCCESS : GetLastError();
}

/* Waits for it; the count, or -1 with *error set. */
static long finishTransfer (HANDLE device, Transfer* transfer, DWORD* error)
{
    DWORD count = 0;

    *error = ERROR_SUCCESS;

    /* A refused call queued nothing, so its event would never be signalled and waiting would only
       use up WAIT_MS. */
    if (! transfer->completedAtOnce && transfer->error != ERROR_IO_PENDING)
    {
        *error = transfer->error;
        CloseHandle (transfer->overlapped.hEvent);
        return -1;
    }

    if (WaitForSingleObject (transfer->overlapped.hEvent, WAIT_MS) != WAIT_OBJECT_0 && ! transfer->completedAtOnce)
    {
        *error = WAIT_TIMEOUT;
        /* CancelIo reaches everything this thread has pending on the handle, not just this
           transfer. */
        CancelIo (device);
        /* Cancelling only asks for an end. Waiting here keeps the caller's buffer and OVERLAPPED
           valid until the system has let go of them; the result is dropped and the error stays
           WAIT_TIMEOUT. */
        GetOverlappedResult (device, &transfer->overlapped, &count, TRUE);
        CloseHandle (transfer->overlapped.hEvent);
        return -1;
    }

    /* The operation has ended, so no wait is needed. A failure here is the operation's own final
       status, for instance after the unit was removed, and it is saved before CloseHandle can
       change it. */
    if (! GetOverlappedResult (device, &transfer->overlapped, &count, FALSE))
    {
        *error = GetLastError();
        CloseHandle (transfer->overlapped.hEvent);
        return -1;
    }

    CloseHandle (transfer->overlapped.hEvent);
    return (long) count;
}

static HANDLE openUnit (void)
{
    WCHAR path[MAX_PATH];
    HANDLE device;
    int waited;

    /* The class driver lists the device a little after its driver was installed. */
    for (waited = 0; ! findUnit (path, MAX_PATH); waited += 50)
    {
        /* Only the sleeps are counted: waited goes 0, 50, up to 10000, so the search gives up
           after 201 sleeps, when waited is 10050. */
        if (waited > WAIT_MS)
            fail ("finding the unit");

        Sleep (50);
    }

    /* Overlapped access is essential: this one thread plays both sides, and a blocking write would
       keep it from taking that same report through the control device. */
    device = CreateFileW (path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);

    if (device == INVALID_HANDLE_VALUE)
        fail ("opening the unit");

    printf ("path=%ls\n", path);
    return device;
}

static void probeLengths (HANDLE device)
{
    PHIDP_PREPARSED_DATA preparsed;
    HIDP_CAPS caps;

    if (! HidD_GetPreparsedData (device, &preparsed) || HidP_GetCaps (preparsed, &caps) != HIDP_STATUS_SUCCESS)
        fail ("HidP_GetCaps");

    /* Both lengths include the report ID byte, so they compare with VIRTUAL_UNIT_REPORT_SIZE + 1,
       not with the bare report size. */
    printf ("output_report_byte_length=%u\ninput_report_byte_length=%u\nusage_page=0x%04X\n",
            caps.OutputReportByteLength,
            caps.InputReportByteLength,
            caps.UsagePage);
    HidD_FreePreparsedData (preparsed);
}

static void probeWriteAndRead (HANDLE device)
{
    Transfer write, read;
    BYTE taken[VIRTUAL_UNIT_REPORT_SIZE];
    DWORD returned, error;
    long count;
    int i;

    /* Index 0 becomes report ID 0 and the data counts up from 1, so an intact report shows first=1
       at the unit's side. */
    for (i = 0; i <= VIRTUAL_UNIT_REPORT_SIZE; ++i)
        write.buffer[i] = (BYTE) i;

    /* The write is started, taken at the unit's side and only then finished, since it may stay
       pending until the report is taken. */
    startTransfer (device, &write, TRUE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    printf ("write_completed_at_once=%d\n", write.completedAtOnce);

    if (! controlRequest (IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT, NULL, 0, taken, sizeof (taken), &returned))
        fail ("taking the output report");

    count = finishTransfer (device, &write, &error);
    printf ("write_count=%ld\nwrite_error=%lu\n", count, error);
    printf ("output_taken=%lu first=%u last=%u\n", returned, taken[0], taken[VIRTUAL_UNIT_REPORT_SIZE - 1]);

    if (! giveInput (100))
        fail ("giving an input report");

    startTransfer (device, &read, FALSE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    count = finishTransfer (device, &read, &error);
    printf ("read_count=%ld\nread_error=%lu\nread_report_id=%u first=%u\n", count, error, read.buffer[0], read.buffer[1]);
}

/* Input reports that arrive while nobody reads wait in the handle's queue, up to its
   size, and are read later in order: a stale answer is still read after a new one. */
static void probeInputQueue (HANDLE device)
{
    ULONG buffers = 0;
    DWORD error;
    int given = 0, i;

    HidD_GetNumInputBuffers (device, &buffers);
    printf ("input_buffers_default=%lu\n", buffers);

    if (! HidD_SetNumInputBuffers (device, 64))
        fail ("HidD_SetNumInputBuffers");

    HidD_GetNumInputBuffers (device, &buffers);
    printf ("input_buffers_set=%lu\n", buffers);

    /* The reports start with 10, 20 and 30, so the printed list shows their order directly. Adding
       up the results makes given the number accepted, which limits the reads below. */
    for (i = 0; i < 3; ++i)
        given += giveInput ((BYTE) (10 * (i + 1)));

    /* The class driver moves them to the handle's queue on its own thread. */
    Sleep (500);

    printf ("stale_reports_given=%d\nstale_reports_read_in_order=", given);

    for (i = 0; i < given; ++i)
    {
        Transfer read;
        long count;

        startTransfer (device, &read, FALSE, VIRTUAL_UNIT_REPORT_SIZE + 1);

        if (! read.completedAtOnce && read.error == ERROR_IO_PENDING && WaitForSingleObject (read.overlapped.hEvent, 200) != WAIT_OBJECT_0)
        {
            /* Nothing came within 200 ms, so the list ends here. The cancelled read still has to
               be finished, because it lives in this block and the system may write to it until
               then. */
            CancelIo (device);
            finishTransfer (device, &read, &error);
            break;
        }

        count = finishTransfer (device, &read, &error);
        printf ("%s%u", i > 0 ? "," : "", count > 0 ? read.buffer[1] : 0);
    }

    printf ("\n");
}

/* Leaves a read and a write pending with nobody serving them, unplugs the unit while the handle
   stays open, then collects both and tries a new write and read on the same handle.
   ERROR_IO_PENDING prints as 997 in the first line. */
static void probeRemoval (HANDLE device)
{
    Transfer read, write, late;
    DWORD error, unplugError;
    long count;

    memset (write.buffer, 0, sizeof (write.buffer));
    startTransfer (device, &read, FALSE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    startTransfer (device, &write, TRUE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    printf ("pending_before_removal=read:%lu write:%lu\n", read.error, write.error);

    /* A failed unplug is only printed: the two pending transfers use this function's locals and
       must be finished before it returns. */
    unplugError = virtualUnitUnplug();
    printf ("unplug_error=%lu\n", unplugError);

    count = finishTransfer (device, &read, &error);
    printf ("removal_read=%ld error=%lu\n", count, error);
    count = finishTransfer (device, &write, &error);
    printf ("removal_write=%ld error=%lu\n", count, error);

    startTransfer (device, &late, TRUE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    count = finishTransfer (device, &late, &error);
    printf ("write_after_removal=%ld error=%lu\n", count, error);

    startTransfer (device, &late, FALSE, VIRTUAL_UNIT_REPORT_SIZE + 1);
    count = finishTransfer (device, &late, &error);
    printf ("read_after_removal=%ld error=%lu\n", count, error);
}

/* Takes plug with an INF path, or unplug or probe with nothing after it. Exits with 0 on success,
   1 on a failed step and 2 on wrong usage; the values probe measures do not affect its exit code. */
int wmain (int argc, WCHAR** argv)
{
    HANDLE device;
    DWORD error;

    /* Without buffering, the lines already printed still reach the reader if a later step hangs or
       the process is killed. */
    setvbuf (stdout, NULL, _IONBF, 0);

    if (argc == 3 && lstrcmpW (argv[1], L"plug") == 0)
    {
        error = virtualUnitPlugIn (argv[2]);
        printf ("plug_error=%lu\n", error);
        return error == ERROR_SUCCESS ? 0 : 1;
    }

    if (argc == 2 && lstrcmpW (argv[1], L"unplug") == 0)
    {
        error = virtualUnitUnplug();
        printf ("unplug_error=%lu\n", error);
        return error == ERROR_SUCCESS ? 0 : 1;
    }

    if (argc != 2 || lstrcmpW (argv[1], L"probe") != 0)
    {
        printf ("usage: hid_stack_probe plug INF | unplug | probe\n");
        return 2;
    }

    if ((control = virtualUnitOpenControl()) == INVALID_HANDLE_VALUE)
        fail ("opening the control device");

    device = openUnit();
    probeLengths (device);
    probeWriteAndRead (device);
    probeInputQueue (device);
    /* Has to come last, since it unplugs the unit the other probes need. */
    probeRemoval (device);

    CloseHandle (device);
    CloseHandle (control);
    return 0;
}
