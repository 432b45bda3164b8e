#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/*  The system's notice of each HID device plugged in or out, where it gives one. On Windows
    it is WM_DEVICECHANGE for the HID device interface class, to a message-only window of the
    thread that made this object: the message thread, whose loop hands it on. Elsewhere the
    system tells nothing here, and whoever watches for the unit lists the devices often.
*/
class DeviceNotices
{
public:
    /** Calls onChange for every notice, on the thread that made this object (which must run
        a message loop), until it is destroyed on that thread. */
    explicit DeviceNotices (std::function<void()> onChange);
    ~DeviceNotices();

    /** Whether the system agreed to tell: false where it tells nothing, or refused. */
    bool areComing() const noexcept;

private:
    struct Registration;
    std::unique_ptr<Registration> registration;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceNotices)
};
