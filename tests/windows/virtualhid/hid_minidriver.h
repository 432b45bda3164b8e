/*
    What a HID minidriver needs from the HID class driver's documented interface
    (hidport.h in Microsoft's driver kit). mingw-w64 ships no hidport.h, and the minidriver
    request codes in its ddk/hidclass.h are placeholders, so they are declared here.
*/

#pragma once

#include <ddk/wdm.h>

#define HID_REVISION 0x00000001

/* Requests the class driver sends the minidriver (IRP_MJ_INTERNAL_DEVICE_CONTROL). */
#define HID_MINIDRIVER_CODE(id) CTL_CODE (FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)

#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_MINIDRIVER_CODE (0)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_MINIDRIVER_CODE (1)
#define IOCTL_HID_READ_REPORT HID_MINIDRIVER_CODE (2)
#define IOCTL_HID_WRITE_REPORT HID_MINIDRIVER_CODE (3)
#define IOCTL_HID_GET_STRING HID_MINIDRIVER_CODE (4)
#define IOCTL_HID_ACTIVATE_DEVICE HID_MINIDRIVER_CODE (7)
#define IOCTL_HID_DEACTIVATE_DEVICE HID_MINIDRIVER_CODE (8)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_MINIDRIVER_CODE (9)

#define HID_HID_DESCRIPTOR_TYPE 0x21
#define HID_REPORT_DESCRIPTOR_TYPE 0x22

typedef struct _HID_MINIDRIVER_REGISTRATION
{
    ULONG Revision;
    PDRIVER_OBJECT DriverObject;
    PUNICODE_STRING RegistryPath;
    ULONG DeviceExtensionSize;
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION, *PHID_MINIDRIVER_REGISTRATION;

/* The start of the device extension of every functional device object the class driver
   creates for the minidriver. */
typedef struct _HID_DEVICE_EXTENSION
{
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MiniDeviceExtension;
} HID_DEVICE_EXTENSION, *PHID_DEVICE_EXTENSION;

#include <pshpack1.h>

typedef struct _HID_DESCRIPTOR
{
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;

    struct _HID_DESCRIPTOR_DESC_LIST
    {
        UCHAR bReportType;
        USHORT wReportLength;
    } DescriptorList[1];
} HID_DESCRIPTOR, *PHID_DESCRIPTOR;

#include <poppack.h>

typedef struct _HID_DEVICE_ATTRIBUTES
{
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES, *PHID_DEVICE_ATTRIBUTES;

/* IOCTL_HID_WRITE_REPORT's Irp->UserBuffer. */
typedef struct _HID_XFER_PACKET
{
    PUCHAR reportBuffer;
    ULONG reportBufferLen;
    UCHAR reportId;
} HID_XFER_PACKET, *PHID_XFER_PACKET;

NTSTATUS NTAPI HidRegisterMinidriver (PHID_MINIDRIVER_REGISTRATION registration);
