/*
 * Creates and removes one device node under a fixed instance ID, and opens the driver's control
 * device. Plugging in registers the node first and installs the driver afterwards, because the
 * installation looks for present devices with that hardware ID. Unplugging finds the node by the
 * same instance ID, so no state is kept between the calls.
 */
#include "virtual_unit_device.h"

#include <newdev.h>
#include <setupapi.h>

#include "virtual_unit_control.h"

static const GUID hidClass = { 0x745a17a0, 0x74d3, 0x11d0, { 0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda } };

DWORD virtualUnitPlugIn (const WCHAR* infPath)
{
    /* A REG_MULTI_SZ: the ID and an empty string. */
    static const WCHAR hardwareIds[] = VIRTUAL_UNIT_HARDWARE_ID L"\0";
    SP_DEVINFO_DATA device;
    HDEVINFO set;
    BOOL rebootNeeded = FALSE;
    DWORD error = ERROR_SUCCESS;

    if ((set = SetupDiCreateDeviceInfoList (&hidClass, NULL)) == INVALID_HANDLE_VALUE)
        return GetLastError();

    device.cbSize = sizeof (device);

    /* Without DICD_GENERATE_ID the instance ID is taken literally, so a second plug-in fails here
       while the node is still registered. */
    if (! SetupDiCreateDeviceInfoW (set, VIRTUAL_UNIT_INSTANCE_ID, &hidClass, NULL, NULL, 0, &device)
        || ! SetupDiSetDeviceRegistryPropertyW (set, &device, SPDRP_HARDWAREID, (const BYTE*) hardwareIds, sizeof (hardwareIds))
        || ! SetupDiCallClassInstaller (DIF_REGISTERDEVICE, set, &device))
        error = GetLastError();

    SetupDiDestroyDeviceInfoList (set);

    /* Installs the driver for every device with the ID, and starts it. */
    if (error == ERROR_SUCCESS
        && ! UpdateDriverForPlugAndPlayDevicesW (NULL, VIRTUAL_UNIT_HARDWARE_ID, infPath, INSTALLFLAG_FORCE, &rebootNeeded))
        error = GetLastError();

    return error;
}

DWORD virtualUnitUnplug (void)
{
    SP_DEVINFO_DATA device;
    HDEVINFO set;
    DWORD error = ERROR_SUCCESS;

    if ((set = SetupDiCreateDeviceInfoList (NULL, NULL)) == INVALID_HANDLE_VALUE)
        return GetLastError();

    device.cbSize = sizeof (device);

    if (! SetupDiOpenDeviceInfoW (set, VIRTUAL_UNIT_INSTANCE_ID, NULL, 0, &device)
        || ! SetupDiCallClassInstaller (DIF_REMOVE, set, &device))
        error = GetLastError();

    SetupDiDestroyDeviceInfoList (set);
    return error;
}

HANDLE virtualUnitOpenControl (void)
{
    /* Overlapped because a take stays pending until the host writes; on a synchronous handle it
       would hold up a give. */
    return CreateFileW (VIRTUAL_UNIT_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}
