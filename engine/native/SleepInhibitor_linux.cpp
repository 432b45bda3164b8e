// The sleep inhibitor's calls on Linux: a logind "block" inhibitor lock, asked for over the
// system bus through sd-bus.

#include "SleepInhibitor.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace
{
    constexpr const char* whatLogindBlocks = "sleep:idle:handle-lid-switch";

    // Closed without a flush: a bus that never finished connecting would hold a flush up
    // for sd-bus's own time-out, 90 s.
    struct BusCloser
    {
        void operator() (sd_bus* bus) const noexcept { sd_bus_close_unref (bus); }
    };

    struct SlotReleaser
    {
        void operator() (sd_bus_slot* slot) const noexcept { sd_bus_slot_unref (slot); }
    };

    struct MessageReleaser
    {
        void operator() (sd_bus_message* message) const noexcept { sd_bus_message_unref (message); }
    };

    using Message = std::unique_ptr<sd_bus_message, MessageReleaser>;

    juce::String describeError (const sd_bus_error* error)
    {
        return juce::String (error->name) + ": " + juce::String::fromUTF8 (error->message != nullptr ? error->message : "");
    }

    int keepReply (sd_bus_message* reply, void* replyToKeep, sd_bus_error*)
    {
        static_cast<Message*> (replyToKeep)->reset (sd_bus_message_ref (reply));
        return 0;
    }

    SleepInhibitor::Request takeLogindLock()
    {
        // The whole request, the bus's connection included, ends within requestTimeoutMs:
        // a blocking call waits for the bus's handshake without that bound.
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + milliseconds (SleepInhibitor::requestTimeoutMs);

        sd_bus* openedBus = nullptr;
        auto result = sd_bus_open_system (&openedBus);
        const std::unique_ptr<sd_bus, BusCloser> bus (openedBus);

        if (result < 0)
            return { false, -1, "no system bus (" + juce::String (std::strerror (-result)) + ")" };

        sd_bus_set_method_call_timeout (bus.get(), (uint64_t) SleepInhibitor::requestTimeoutMs * 1000);

        Message answer;
        sd_bus_slot* openedSlot = nullptr;
        result = sd_bus_call_method_async (bus.get(), &openedSlot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit", keepReply, &answer, "ssss",
                                           whatLogindBlocks, "Tarrowind", SleepInhibitor::reason, "block");
        // Released before the answer it writes to.
        const std::unique_ptr<sd_bus_slot, SlotReleaser> slot (openedSlot);

        while (result >= 0 && answer == nullptr)
        {
            result = sd_bus_process (bus.get(), nullptr);

            if (result != 0)
                continue;

            const auto left = duration_cast<microseconds> (deadline - steady_clock::now()).count();

            if (left <= 0)
                return { false, -1, "logind refused or is missing (no answer within " + juce::String (SleepInhibitor::requestTimeoutMs) + " ms)" };

            result = sd_bus_wait (bus.get(), (uint64_t) left);
        }

        if (result < 0)
            return { false, -1, "logind refused or is missing (" + juce::String (std::strerror (-result)) + ")" };

        if (sd_bus_message_is_method_error (answer.get(), nullptr))
            return { false, -1, "logind refused or is missing (" + describeError (sd_bus_message_get_error (answer.get())) + ")" };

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
