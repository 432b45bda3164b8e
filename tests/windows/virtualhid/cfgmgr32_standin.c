/*
    A stand-in for cfgmgr32.dll, for the tests under wine only; real Windows has every
    call it provides. hidapi's Windows backend resolves six cfgmgr32 calls in hid_init and
    gives up if one is missing, and wine 8.0's cfgmgr32 lacks
    CM_Get_Device_Interface_PropertyW and has CM_Get_Device_Interface_ListW only as a stub
    that aborts the caller. Both are built here on setupapi's device-interface calls, which
    wine has; the list's size is counted the same way, so that the two agree, and the other
    three calls are forwarded to setupapi, as wine's own cfgmgr32 does (see cfgmgr32.def).

    The test prefix loads it for the program's process only, by a DLL override.
*/

/* This is cfgmgr32 itself: its declarations are exports here, not imports. */
#define _CFGMGR32_

#include <windows.h>

#include <cfgmgr32.h>
#include <initguid.h>
#include <devpkey.h>
#include <setupapi.h>

/* The interface paths of the class as a list of strings that ends with an empty one.
   length is in characters; *needed is set to what the whole list takes. */
static CONFIGRET interfaceList (const GUID* interfaceClass, const WCHAR* deviceId, ULONG flags, WCHAR* list, ULONG length, ULONG* needed)
{
    const DWORD present = (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0 ? 0 : DIGCF_PRESENT;
    HDEVINFO set = SetupDiGetClassDevsW (interfaceClass, deviceId, NULL, DIGCF_DEVICEINTERFACE | present);
    SP_DEVICE_INTERFACE_DATA interfaceData;
    ULONG used = 0;
    DWORD index;

    if (set == INVALID_HANDLE_VALUE)
        return CR_FAILURE;

    interfaceData.cbSize = sizeof (interfaceData);

    for (index = 0; SetupDiEnumDeviceInterfaces (set, NULL, interfaceClass, index, &interfaceData); ++index)
    {
        DWORD size = 0;
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail;
        ULONG pathLength;

        SetupDiGetDeviceInterfaceDetailW (set, &interfaceData, NULL, 0, &size, NULL);

        if (size == 0 || (detail = (SP_DEVICE_INTERFACE_DETAIL_DATA_W*) HeapAlloc (GetProcessHeap(), 0, size)) == NULL)
            continue;

        detail->cbSize = sizeof (*detail);

        if (SetupDiGetDeviceInterfaceDetailW (set, &interfaceData, detail, size, NULL, NULL))
        {
            pathLength = (ULONG) lstrlenW (detail->DevicePath) + 1;

            if (list != NULL && used + pathLength < length)
                CopyMemory (list + used, detail->DevicePath, pathLength * sizeof (WCHAR));

            used += pathLength;
        }

        HeapFree (GetProcessHeap(), 0, detail);
    }

    SetupDiDestroyDeviceInfoList (set);

    *needed = used + 1;

    if (list == NULL)
        return CR_SUCCESS;

    if (*needed > length)
        return CR_BUFFER_SMALL;

    list[used] = L'\0';
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW (PULONG length, LPGUID interfaceClass, DEVINSTID_W deviceId, ULONG flags)
{
    if (length == NULL || interfaceClass == NULL)
        return CR_INVALID_POINTER;

    return interfaceList (interfaceClass, deviceId, flags, NULL, 0, length);
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW (LPGUID interfaceClass, DEVINSTID_W deviceId, PZZWSTR list, ULONG length, ULONG flags)
{
    ULONG needed;

    if (list == NULL || interfaceClass == NULL)
        return CR_INVALID_POINTER;

    if (length == 0)
        return CR_BUFFER_SMALL;

    list[0] = L'\0';
    return interfaceList (interfaceClass, deviceId, flags, list, length, &needed);
}

/* Only the interface's device instance ID, the one property hidapi asks for. */
CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW (LPCWSTR interfacePath, const DEVPROPKEY* key, DEVPROPTYPE* type, PBYTE buffer, PULONG size, ULONG flags)
{
    SP_DEVICE_INTERFACE_DATA interfaceData;
    SP_DEVINFO_DATA device;
    WCHAR instanceId[MAX_DEVICE_ID_LEN];
    HDEVINFO set;
    ULONG needed;
    BOOL found;

    if (interfacePath == NULL || key == NULL || type == NULL || size == NULL)
        return CR_INVALID_POINTER;

    if (flags != 0)
        return CR_INVALID_FLAG;

    if (! IsEqualDevPropKey (*key, DEVPKEY_Device_InstanceId))
        return CR_NO_SUCH_VALUE;

    if ((set = SetupDiCreateDeviceInfoList (NULL, NULL)) == INVALID_HANDLE_VALUE)
        return CR_FAILURE;

    interfaceData.cbSize = sizeof (interfaceData);
    device.cbSize = sizeof (device);

    found = SetupDiOpenDeviceInterfaceW (set, interfacePath, 0, &interfaceData)
            && (SetupDiGetDeviceInterfaceDetailW (set, &interfaceData, NULL, 0, NULL, &device)
                || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            && SetupDiGetDeviceInstanceIdW (set, &device, instanceId, MAX_DEVICE_ID_LEN, NULL);

    SetupDiDestroyDeviceInfoList (set);

    if (! found)
        return CR_NO_SUCH_DEVICE_INTERFACE;

    *type = DEVPROP_TYPE_STRING;
    needed = (ULONG) (lstrlenW (instanceId) + 1) * sizeof (WCHAR);

    if (buffer == NULL || *size < needed)
    {
        *size = needed;
        return CR_BUFFER_SMALL;
    }

    CopyMemory (buffer, instanceId, needed);
    *size = needed;
    return CR_SUCCESS;
}
