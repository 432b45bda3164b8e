/*
    The control device of the virtual unit's driver: how the unit's side, a user-mode
    process, takes the output reports the host writes and gives the input reports the
    host reads. The driver only carries reports; what they mean is the unit's side's
    business.

    Both requests use METHOD_BUFFERED and carry exactly one report of
    VIRTUAL_UNIT_REPORT_SIZE bytes, without a report ID (the device has none).
*/

#pragma once

#define VIRTUAL_UNIT_VENDOR_ID 0x04D8
#define VIRTUAL_UNIT_PRODUCT_ID 0xF045
#define VIRTUAL_UNIT_REPORT_SIZE 64

/* The root-enumerated device that the driver is installed for, and its hardware ID. */
#define VIRTUAL_UNIT_INSTANCE_ID L"ROOT\\VID_04D8&PID_F045\\0000"
#define VIRTUAL_UNIT_HARDWARE_ID L"Tarrowind\\VirtualUnit"
#define VIRTUAL_UNIT_SERVICE_NAME L"TarrowindVirtualUnit"

#define VIRTUAL_UNIT_CONTROL_DEVICE_NAME L"\\Device\\TarrowindVirtualUnit"
#define VIRTUAL_UNIT_CONTROL_LINK_NAME L"\\DosDevices\\TarrowindVirtualUnit"
#define VIRTUAL_UNIT_CONTROL_PATH L"\\\\.\\TarrowindVirtualUnit"

#define VIRTUAL_UNIT_CONTROL_CODE(function) \
    CTL_CODE (FILE_DEVICE_UNKNOWN, 0x800 + (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

/* Output: the next output report the host wrote. Stays pending until there is one; the
   host's write completes only when the unit's side has taken it, as a USB transfer
   completes when the device accepts it. */
#define IOCTL_VIRTUAL_UNIT_TAKE_OUTPUT VIRTUAL_UNIT_CONTROL_CODE (1)

/* Input: one input report for the host. Fails with ERROR_DEVICE_NOT_CONNECTED while no
   device is plugged in, and with ERROR_BUSY while the reports not yet read fill the
   device's buffer. */
#define IOCTL_VIRTUAL_UNIT_GIVE_INPUT VIRTUAL_UNIT_CONTROL_CODE (2)
