// The sleep inhibitor's calls on Linux: a logind "block" inhibitor lock, asked for over the
// system bus through sd-bus.

#include "SleepInhibitor.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace
{
    constexpr const char* whatLogindBlocks = "sleep:idle:handle-lid-switch";

    struct BusCloser
    {
        void operator() (sd_bus* bus) const noexcept { sd_bus_flush_close_unref (bus); }
    };

    struct MessageReleaser
    {
        void operator() (sd_bus_message* message) const noexcept { sd_bus_message_unref (message); }
    };

    struct BusError
    {
        BusError() = default;
        ~BusError() { sd_bus_error_free (&error); }

        juce::String describe (int result) const
        {
            if (sd_bus_error_is_set (&error))
                return juce::String (error.name) + ": " + juce::String::fromUTF8 (error.message != nullptr ? error.message : "");

            return std::strerror (-result);
        }

        sd_bus_error error {}; // SD_BUS_ERROR_NULL, without its C compound literal

        JUCE_DECLARE_NON_COPYABLE (BusError)
    };

    SleepInhibitor::Request takeLogindLock()
    {
        sd_bus* openedBus = nullptr;
        auto result = sd_bus_open_system (&openedBus);
        const std::unique_ptr<sd_bus, BusCloser> bus (openedBus);

        if (result < 0)
            return { false, -1, "no system bus (" + juce::String (std::strerror (-result)) + ")" };

        // A logind that hangs must not hold up a controller's end for sd-bus's 25 s.
        sd_bus_set_method_call_timeout (bus.get(), (uint64_t) SleepInhibitor::requestTimeoutMs * 1000);

        sd_bus_message* reply = nullptr;
        BusError error;
        result = sd_bus_call_method (bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit", &error.error, &reply, "ssss",
                                     whatLogindBlocks, "Tarrowind", SleepInhibitor::reason, "block");
        const std::unique_ptr<sd_bus_message, MessageReleaser> answer (reply);

        if (result < 0)
            return { false, -1, "logind refused or is missing (" + error.describe (result) + ")" };

        int lockInMessage = -1;
        result = sd_bus_message_read (answer.get(), "h", &lockInMessage);

        // The descriptor belongs to the message; the lock lasts as long as a copy of it is open.
        const auto lock = result < 0 ? -1 : fcntl (lockInMessage, F_DUPFD_CLOEXEC, 3);

        if (lock < 0)
            return { false, -1, "logind's answer holds no lock (" + juce::String (std::strerror (result < 0 ? -result : errno)) + ")" };

        return { true, lock, "logind block lock on " + juce::String (whatLogindBlocks) };
    }
}

//==============================================================================
SleepInhibitor::SystemCalls SleepInhibitor::platformCalls()
{
    SystemCalls system {};
    system.hasProcessRequest = [] { return true; };
    system.takeProcessRequest = takeLogindLock;
    system.releaseProcessRequest = [] (const Request& taken) { close ((int) taken.handle); };
    system.keepThreadAwake = [] (bool) { return false; };
    return system;
}
