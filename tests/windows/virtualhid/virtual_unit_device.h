/*
    Plugging the virtual unit in and out from user mode: the root-enumerated device is
    created and its driver installed from the INF (setupapi and newdev, as an installer on
    Windows does), or the device is removed, which takes Windows' device-removal path.
    Each returns 0 or the Win32 error.
*/

#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

DWORD virtualUnitPlugIn (const WCHAR* infPath);
DWORD virtualUnitUnplug (void);

/* The driver's control device, opened for overlapped I/O; INVALID_HANDLE_VALUE if the
   driver is not loaded. */
HANDLE virtualUnitOpenControl (void);

#ifdef __cplusplus
}
#endif
