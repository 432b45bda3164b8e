// The system's notices of HID devices plugged in or out on Windows: RegisterDeviceNotification
// for the HID device interface class, delivered as WM_DEVICECHANGE to a message-only window.
// Such a window gets no broadcasts, only what it registered for.

#include "DeviceNotices.h"

#include <juce_events/juce_events.h>

#include <windows.h>
#include <dbt.h>

namespace
{
    // GUID_DEVINTERFACE_HID (hidclass.h), spelt out so that nothing needs hid.lib for it.
    constexpr GUID hidInterfaceClass { 0x4d1e55b2, 0xf16f, 0x11cf, { 0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30 } };
}

struct DeviceNotices::Registration
{
    explicit Registration (std::function<void()> onChangeToCall)
        : onChange (std::move (onChangeToCall)),
          module (GetModuleHandleW (nullptr)),
          // A class of this object's own, so that nothing of it outlives the object.
          className ("TarrowindDeviceNotices" + juce::String::toHexString ((juce::pointer_sized_int) this))
    {
        WNDCLASSEXW windowClass {};
        windowClass.cbSize = sizeof (windowClass);
        windowClass.lpfnWndProc = windowProcedure;
        windowClass.hInstance = module;
        windowClass.lpszClassName = className.toWideCharPointer();

        if ((classAtom = RegisterClassExW (&windowClass)) == 0)
            return;

        window = CreateWindowExW (0, className.toWideCharPointer(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);

        if (window == nullptr)
            return;

        SetWindowLongPtrW (window, GWLP_USERDATA, (LONG_PTR) this);

        DEV_BROADCAST_DEVICEINTERFACE_W filter {};
        filter.dbcc_size = sizeof (filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = hidInterfaceClass;
        notification = RegisterDeviceNotificationW (window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }

    ~Registration()
    {
        if (notification != nullptr)
            UnregisterDeviceNotification (notification);

        if (window != nullptr)
            DestroyWindow (window);

        if (classAtom != 0)
            UnregisterClassW (className.toWideCharPointer(), module);
    }

    static LRESULT CALLBACK windowProcedure (HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE))
        {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*> (lParam);

            if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
                if (auto* registration = reinterpret_cast<Registration*> (GetWindowLongPtrW (window, GWLP_USERDATA)))
                    registration->onChange();

            return TRUE;
        }

        return DefWindowProcW (window, message, wParam, lParam);
    }

    const std::function<void()> onChange;
    const HMODULE module;
    const juce::String className;
    ATOM classAtom = 0;
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
};

DeviceNotices::DeviceNotices (std::function<void()> onChange)
    : registration (std::make_unique<Registration> (std::move (onChange)))
{
    JUCE_ASSERT_MESSAGE_THREAD
}

DeviceNotices::~DeviceNotices()
{
    JUCE_ASSERT_MESSAGE_THREAD
}

bool DeviceNotices::areComing() const noexcept
{
    return registration->notification != nullptr;
}
