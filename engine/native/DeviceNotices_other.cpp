// Where the system's notices of devices plugged in or out are not taken: the watch for the
// unit lists the devices often instead, which costs little here.

#include "DeviceNotices.h"

struct DeviceNotices::Registration
{
};

DeviceNotices::DeviceNotices (std::function<void()> onChange)
{
    juce::ignoreUnused (onChange);
}

DeviceNotices::~DeviceNotices() = default;

bool DeviceNotices::areComing() const noexcept
{
    return false;
}
