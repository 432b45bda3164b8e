/*
    The virtual unit's driver: a HID minidriver for one root-enumerated device that looks
    like the unit's bootloader (04D8:F045, one 64-byte input and one 64-byte output
    report, no report IDs), and a control device through which a user-mode process plays
    the unit. It only carries reports between the two; it knows nothing of their content.

    A report the host writes stays pending until the unit's side takes it; a report the
    unit's side gives completes the class driver's pending read, or waits in a small
    buffer, as in the device's endpoint, for the next one. When the device is removed,
    everything pending for it fails, so that the class driver and the host see the
    removal at once.

    The class driver takes over the create, close and device-control requests of every
    device object of the minidriver; they are taken back here for the control device
    and handed on for the others.
*/

#include <ddk/wdm.h>

#include "hid_minidriver.h"
#include "virtual_unit_control.h"

#define INPUT_BUFFER_REPORTS 64

static const UCHAR reportDescriptor[] = {
    0x06, 0x00, 0xFF, /* Usage Page (vendor-defined 0xFF00) */
    0x09, 0x01,       /* Usage (1) */
    0xA1, 0x01,       /* Collection (Application) */
    0x15, 0x00,       /*   Logical Minimum (0) */
    0x26, 0xFF, 0x00, /*   Logical Maximum (255) */
    0x75, 0x08,       /*   Report Size (8) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x81, 0x02,       /*   Input (Data, Variable, Absolute) */
    0x95, 0x40,       /*   Report Count (64) */
    0x09, 0x01,       /*   Usage (1) */
    0x91, 0x02,       /*   Output (Data, Variable, Absolute) */
    0xC0              /* End Collection */
};

typedef struct
{
    KSPIN_LOCK lock;
    PDEVICE_OBJECT controlDevice;
    PDEVICE_OBJECT functionDevice; /* the class driver's device of the one unit; NULL without one */
    BOOLEAN started;

    LIST_ENTRY hostReads;  /* IOCTL_HID_READ_REPORT waiting for an input report */
    LIST_ENTRY hostWrites; /* IOCTL_HID_WRITE_REPORT waiting for the unit's side */
    LIST_ENTRY unitTakes;  /* IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT waiting for an output report */

    UCHAR inputs[INPUT_BUFFER_REPORTS][VIRTUAL_UNIT_REPORT_SIZE];
    ULONG firstInput, inputCount;

    PDRIVER_DISPATCH classCreate, classClose, classDeviceControl;
} VirtualUnit;

static VirtualUnit unit;

/*==============================================================================
    Pending requests. A queued request can be cancelled (the unit's side may go away
    with a take pending); whoever takes it off the queue first completes it.
*/
static VOID NTAPI cancelQueued (PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL irql;
    (void) device;

    IoReleaseCancelSpinLock (irp->CancelIrql);

    KeAcquireSpinLock (&unit.lock, &irql);
    RemoveEntryList (&irp->Tail.Overlay.ListEntry);
    InitializeListHead (&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock (&unit.lock, irql);

    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest (irp, IO_NO_INCREMENT);
}

/* With the lock held. Returns STATUS_PENDING, or STATUS_CANCELLED if it was cancelled
   already (the caller completes it then). */
static NTSTATUS queueLocked (PLIST_ENTRY queue, PIRP irp)
{
    IoSetCancelRoutine (irp, cancelQueued);

    if (irp->Cancel && IoSetCancelRoutine (irp, NULL) != NULL)
        return STATUS_CANCELLED;

    IoMarkIrpPending (irp);
    InsertTailList (queue, &irp->Tail.Overlay.ListEntry);
    return STATUS_PENDING;
}

/* With the lock held: the first request of the queue that is not being cancelled. */
static PIRP dequeueLocked (PLIST_ENTRY queue)
{
    while (! IsListEmpty (queue))
    {
        PIRP irp = CONTAINING_RECORD (RemoveHeadList (queue), IRP, Tail.Overlay.ListEntry);

        if (IoSetCancelRoutine (irp, NULL) != NULL)
            return irp;

        /* Its cancel routine is running and completes it. */
        InitializeListHead (&irp->Tail.Overlay.ListEntry);
    }

    return NULL;
}

static NTSTATUS complete (PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest (irp, IO_NO_INCREMENT);
    return status;
}

/* Moves every request of the queue onto done, to be completed with the lock released. */
static void dequeueAllLocked (PLIST_ENTRY queue, PLIST_ENTRY done)
{
    PIRP irp;

    while ((irp = dequeueLocked (queue)) != NULL)
        InsertTailList (done, &irp->Tail.Overlay.ListEntry);
}

static void failAll (PLIST_ENTRY done, NTSTATUS status)
{
    while (! IsListEmpty (done))
        complete (CONTAINING_RECORD (RemoveHeadList (done), IRP, Tail.Overlay.ListEntry), status, 0);
}

/*==============================================================================
    The host's output report meets the unit's side's take.
*/
static void handOver (PIRP hostWrite, PIRP unitTake)
{
    const HID_XFER_PACKET* packet = (const HID_XFER_PACKET*) hostWrite->UserBuffer;
    ULONG length = packet->reportBufferLen < VIRTUAL_UNIT_REPORT_SIZE ? packet->reportBufferLen : VIRTUAL_UNIT_REPORT_SIZE;

    RtlZeroMemory (unitTake->AssociatedIrp.SystemBuffer, VIRTUAL_UNIT_REPORT_SIZE);
    RtlCopyMemory (unitTake->AssociatedIrp.SystemBuffer, packet->reportBuffer, length);

    /* The bytes that reached the device: the report without its ID. */
    complete (hostWrite, STATUS_SUCCESS, packet->reportBufferLen);
    complete (unitTake, STATUS_SUCCESS, VIRTUAL_UNIT_REPORT_SIZE);
}

static NTSTATUS hostWrite (PIRP irp)
{
    const HID_XFER_PACKET* packet = (const HID_XFER_PACKET*) irp->UserBuffer;
    PIRP take;
    NTSTATUS status;
    KIRQL irql;

    if (packet == NULL || packet->reportId != 0 || packet->reportBufferLen != VIRTUAL_UNIT_REPORT_SIZE)
        return complete (irp, STATUS_INVALID_PARAMETER, 0);

    KeAcquireSpinLock (&unit.lock, &irql);

    if (! unit.started)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        return complete (irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }

    if ((take = dequeueLocked (&unit.unitTakes)) != NULL)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        handOver (irp, take);
        return STATUS_SUCCESS;
    }

    status = queueLocked (&unit.hostWrites, irp);
    KeReleaseSpinLock (&unit.lock, irql);

    return status == STATUS_PENDING ? status : complete (irp, status, 0);
}

static NTSTATUS unitTake (PIRP irp, ULONG outputLength)
{
    PIRP write;
    NTSTATUS status;
    KIRQL irql;

    if (outputLength < VIRTUAL_UNIT_REPORT_SIZE)
        return complete (irp, STATUS_BUFFER_TOO_SMALL, 0);

    KeAcquireSpinLock (&unit.lock, &irql);

    if ((write = dequeueLocked (&unit.hostWrites)) != NULL)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        handOver (write, irp);
        return STATUS_SUCCESS;
    }

    status = queueLocked (&unit.unitTakes, irp);
    KeReleaseSpinLock (&unit.lock, irql);

    return status == STATUS_PENDING ? status : complete (irp, status, 0);
}

/*==============================================================================
    The unit's side's input report meets the class driver's read.
*/
static NTSTATUS unitGive (PIRP irp, ULONG inputLength)
{
    PIRP read;
    KIRQL irql;

    if (inputLength != VIRTUAL_UNIT_REPORT_SIZE)
        return complete (irp, STATUS_INVALID_PARAMETER, 0);

    KeAcquireSpinLock (&unit.lock, &irql);

    if (! unit.started)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        return complete (irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }

    if ((read = dequeueLocked (&unit.hostReads)) != NULL)
    {
        KeReleaseSpinLock (&unit.lock, irql);

        RtlCopyMemory (read->UserBuffer, irp->AssociatedIrp.SystemBuffer, VIRTUAL_UNIT_REPORT_SIZE);
        complete (read, STATUS_SUCCESS, VIRTUAL_UNIT_REPORT_SIZE);
        return complete (irp, STATUS_SUCCESS, 0);
    }

    if (unit.inputCount == INPUT_BUFFER_REPORTS)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        return complete (irp, STATUS_DEVICE_BUSY, 0);
    }

    RtlCopyMemory (unit.inputs[(unit.firstInput + unit.inputCount) % INPUT_BUFFER_REPORTS],
                   irp->AssociatedIrp.SystemBuffer,
                   VIRTUAL_UNIT_REPORT_SIZE);
    ++unit.inputCount;

    KeReleaseSpinLock (&unit.lock, irql);
    return complete (irp, STATUS_SUCCESS, 0);
}

static NTSTATUS hostRead (PIRP irp, ULONG outputLength)
{
    NTSTATUS status;
    KIRQL irql;

    if (irp->UserBuffer == NULL || outputLength < VIRTUAL_UNIT_REPORT_SIZE)
        return complete (irp, STATUS_BUFFER_TOO_SMALL, 0);

    KeAcquireSpinLock (&unit.lock, &irql);

    if (! unit.started)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        return complete (irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }

    if (unit.inputCount > 0)
    {
        UCHAR report[VIRTUAL_UNIT_REPORT_SIZE];

        RtlCopyMemory (report, unit.inputs[unit.firstInput], VIRTUAL_UNIT_REPORT_SIZE);
        unit.firstInput = (unit.firstInput + 1) % INPUT_BUFFER_REPORTS;
        --unit.inputCount;
        KeReleaseSpinLock (&unit.lock, irql);

        RtlCopyMemory (irp->UserBuffer, report, VIRTUAL_UNIT_REPORT_SIZE);
        return complete (irp, STATUS_SUCCESS, VIRTUAL_UNIT_REPORT_SIZE);
    }

    status = queueLocked (&unit.hostReads, irp);
    KeReleaseSpinLock (&unit.lock, irql);

    return status == STATUS_PENDING ? status : complete (irp, status, 0);
}

/*==============================================================================
    The minidriver's side.
*/
static NTSTATUS copyOut (PIRP irp, ULONG outputLength, const void* data, ULONG length)
{
    if (irp->UserBuffer == NULL || outputLength < length)
        return complete (irp, STATUS_BUFFER_TOO_SMALL, 0);

    RtlCopyMemory (irp->UserBuffer, data, length);
    return complete (irp, STATUS_SUCCESS, length);
}

static NTSTATUS NTAPI dispatchInternalDeviceControl (PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation (irp);
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    (void) device;

    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
        case IOCTL_HID_GET_DEVICE_DESCRIPTOR:
        {
            HID_DESCRIPTOR descriptor;

            RtlZeroMemory (&descriptor, sizeof (descriptor));
            descriptor.bLength = sizeof (descriptor);
            descriptor.bDescriptorType = HID_HID_DESCRIPTOR_TYPE;
            descriptor.bcdHID = 0x0111;
            descriptor.bNumDescriptors = 1;
            descriptor.DescriptorList[0].bReportType = HID_REPORT_DESCRIPTOR_TYPE;
            descriptor.DescriptorList[0].wReportLength = sizeof (reportDescriptor);
            return copyOut (irp, outputLength, &descriptor, sizeof (descriptor));
        }

        case IOCTL_HID_GET_REPORT_DESCRIPTOR:
            return copyOut (irp, outputLength, reportDescriptor, sizeof (reportDescriptor));

        case IOCTL_HID_GET_DEVICE_ATTRIBUTES:
        {
            HID_DEVICE_ATTRIBUTES attributes;

            RtlZeroMemory (&attributes, sizeof (attributes));
            attributes.Size = sizeof (attributes);
            attributes.VendorID = VIRTUAL_UNIT_VENDOR_ID;
            attributes.ProductID = VIRTUAL_UNIT_PRODUCT_ID;
            attributes.VersionNumber = 0x0100;
            return copyOut (irp, outputLength, &attributes, sizeof (attributes));
        }

        case IOCTL_HID_READ_REPORT:
            return hostRead (irp, outputLength);

        case IOCTL_HID_WRITE_REPORT:
            return hostWrite (irp);

        case IOCTL_HID_ACTIVATE_DEVICE:
        case IOCTL_HID_DEACTIVATE_DEVICE:
            return complete (irp, STATUS_SUCCESS, 0);

        default:
            /* No strings, feature reports or idle notification, as the bootloader has none. */
            return complete (irp, STATUS_NOT_SUPPORTED, 0);
    }
}

static PDEVICE_OBJECT lowerDevice (PDEVICE_OBJECT functionDevice)
{
    return ((PHID_DEVICE_EXTENSION) functionDevice->DeviceExtension)->NextDeviceObject;
}

/* The device is gone: the class driver's read and the host's writes fail now, and the
   reports it did not read are lost. */
static void disconnect (void)
{
    LIST_ENTRY done;
    KIRQL irql;

    InitializeListHead (&done);

    KeAcquireSpinLock (&unit.lock, &irql);
    unit.started = FALSE;
    unit.firstInput = unit.inputCount = 0;
    dequeueAllLocked (&unit.hostReads, &done);
    dequeueAllLocked (&unit.hostWrites, &done);
    KeReleaseSpinLock (&unit.lock, irql);

    failAll (&done, STATUS_DEVICE_NOT_CONNECTED);
}

static NTSTATUS NTAPI dispatchPnp (PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation (irp);
    KIRQL irql;

    switch (stack->MinorFunction)
    {
        case IRP_MN_START_DEVICE:
            KeAcquireSpinLock (&unit.lock, &irql);
            unit.started = TRUE;
            unit.firstInput = unit.inputCount = 0;
            KeReleaseSpinLock (&unit.lock, irql);
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;

        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
            disconnect();
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;

        case IRP_MN_REMOVE_DEVICE:
            disconnect();

            KeAcquireSpinLock (&unit.lock, &irql);
            if (unit.functionDevice == device)
                unit.functionDevice = NULL;
            KeReleaseSpinLock (&unit.lock, irql);

            /* The class driver detaches and deletes its device itself. */
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;

        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;

        default:
            break;
    }

    IoSkipCurrentIrpStackLocation (irp);
    return IoCallDriver (lowerDevice (device), irp);
}

/* The class driver's own devices (the collection's) come through this driver object too. */
static NTSTATUS NTAPI dispatchPower (PDEVICE_OBJECT device, PIRP irp)
{
    PoStartNextPowerIrp (irp);

    if (device != unit.functionDevice)
    {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest (irp, IO_NO_INCREMENT);
        return status;
    }

    IoSkipCurrentIrpStackLocation (irp);
    return PoCallDriver (lowerDevice (device), irp);
}

static NTSTATUS NTAPI addDevice (PDRIVER_OBJECT driver, PDEVICE_OBJECT functionDevice)
{
    KIRQL irql;
    (void) driver;

    KeAcquireSpinLock (&unit.lock, &irql);

    if (unit.functionDevice != NULL)
    {
        KeReleaseSpinLock (&unit.lock, irql);
        return STATUS_DEVICE_ALREADY_ATTACHED;
    }

    unit.functionDevice = functionDevice;
    KeReleaseSpinLock (&unit.lock, irql);
    return STATUS_SUCCESS;
}

/*==============================================================================
    The control device, and the hand-over of the others' requests to the class driver.
*/
static NTSTATUS NTAPI dispatchCreate (PDEVICE_OBJECT device, PIRP irp)
{
    if (device != unit.controlDevice)
        return unit.classCreate (device, irp);

    return complete (irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatchClose (PDEVICE_OBJECT device, PIRP irp)
{
    if (device != unit.controlDevice)
        return unit.classClose (device, irp);

    return complete (irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI dispatchDeviceControl (PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation (irp);

    if (device != unit.controlDevice)
        return unit.classDeviceControl (device, irp);

    switch (stack->Parameters.DeviceIoControl.IoControlCode)
    {
        case IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT:
            return unitTake (irp, stack->Parameters.DeviceIoControl.OutputBufferLength);

        case IOCTL_VIRTUAL_UNIT_GIVE_INPUT:
            return unitGive (irp, stack->Parameters.DeviceIoControl.InputBufferLength);

        default:
            return complete (irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static VOID NTAPI unload (PDRIVER_OBJECT driver)
{
    UNICODE_STRING link;
    (void) driver;

    RtlInitUnicodeString (&link, VIRTUAL_UNIT_CONTROL_LINK_NAME);
    IoDeleteSymbolicLink (&link);

    if (unit.controlDevice != NULL)
        IoDeleteDevice (unit.controlDevice);
}

NTSTATUS NTAPI DriverEntry (PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    HID_MINIDRIVER_REGISTRATION registration;
    UNICODE_STRING name, link;
    NTSTATUS status;

    RtlZeroMemory (&unit, sizeof (unit));
    KeInitializeSpinLock (&unit.lock);
    InitializeListHead (&unit.hostReads);
    InitializeListHead (&unit.hostWrites);
    InitializeListHead (&unit.unitTakes);

    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatchPower;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;

    RtlZeroMemory (&registration, sizeof (registration));
    registration.Revision = HID_REVISION;
    registration.DriverObject = driver;
    registration.RegistryPath = registryPath;
    registration.DeviceExtensionSize = sizeof (ULONG);
    registration.DevicesArePolled = FALSE;

    if (! NT_SUCCESS (status = HidRegisterMinidriver (&registration)))
        return status;

    unit.classCreate = driver->MajorFunction[IRP_MJ_CREATE];
    unit.classClose = driver->MajorFunction[IRP_MJ_CLOSE];
    unit.classDeviceControl = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchDeviceControl;

    RtlInitUnicodeString (&name, VIRTUAL_UNIT_CONTROL_DEVICE_NAME);
    status = IoCreateDevice (driver, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &unit.controlDevice);

    if (! NT_SUCCESS (status))
        return status;

    RtlInitUnicodeString (&link, VIRTUAL_UNIT_CONTROL_LINK_NAME);

    if (! NT_SUCCESS (status = IoCreateSymbolicLink (&link, &name)))
    {
        IoDeleteDevice (unit.controlDevice);
        unit.controlDevice = NULL;
        return status;
    }

    unit.controlDevice->Flags |= DO_BUFFERED_IO;
    unit.controlDevice->Flags &= ~(ULONG) DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
