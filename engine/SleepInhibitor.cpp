#include "SleepInhibitor.h"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#if JUCE_LINUX
 #include <fcntl.h>
 #include <systemd/sd-bus.h>
 #include <unistd.h>
#elif JUCE_WINDOWS
 #include <windows.h>
#endif

namespace
{
    juce::String describeAnswer (const SleepInhibitor::Request& request)
    {
        return (request.taken ? "Sleep inhibitor taken: " : "No sleep inhibitor taken: ") + request.description;
    }

   #if JUCE_LINUX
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
   #endif

   #if JUCE_WINDOWS
    // The names of winbase.h and winnt.h, spelt out: power requests arrived with Windows 7,
    // so neither the import nor the headers may be relied on.
    struct ReasonContext
    {
        ULONG version;
        DWORD flags;

        union
        {
            struct
            {
                HMODULE localizedReasonModule;
                ULONG localizedReasonId;
                ULONG reasonStringCount;
                LPWSTR* reasonStrings;
            } detailed;

            LPWSTR simpleReasonString;
        } reason;
    };

    using PowerCreateRequestFunction = HANDLE (WINAPI*) (ReasonContext*);
    using PowerRequestFunction = BOOL (WINAPI*) (HANDLE, int);

    constexpr ULONG powerRequestContextVersion = 0;
    constexpr DWORD powerRequestContextSimpleString = 0x1;
    constexpr int powerRequestSystemRequired = 1;

    struct PowerRequestFunctions
    {
        PowerCreateRequestFunction create = nullptr;
        PowerRequestFunction set = nullptr;
        PowerRequestFunction clear = nullptr;

        bool found() const noexcept { return create != nullptr && set != nullptr && clear != nullptr; }
    };

    PowerRequestFunctions lookUpPowerRequests()
    {
        PowerRequestFunctions functions;
        auto* kernel = GetModuleHandleW (L"kernel32.dll");

        if (kernel == nullptr)
            return functions;

        auto lookUp = [kernel] (auto& function, const char* name)
        {
            if (auto* address = GetProcAddress (kernel, name))
                function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (reinterpret_cast<void*> (address));
        };

        lookUp (functions.create, "PowerCreateRequest");
        lookUp (functions.set, "PowerSetRequest");
        lookUp (functions.clear, "PowerClearRequest");
        return functions;
    }

    HANDLE createPowerRequest (const PowerRequestFunctions& functions)
    {
        juce::String reasonText (SleepInhibitor::reason);
        ReasonContext context {};
        context.version = powerRequestContextVersion;
        context.flags = powerRequestContextSimpleString;
        context.reason.simpleReasonString = const_cast<LPWSTR> (reasonText.toWideCharPointer());
        return functions.create (&context);
    }

    bool isPowerRequest (HANDLE request)
    {
        return request != nullptr && request != INVALID_HANDLE_VALUE;
    }

    // Found is not enough: wine, for one, has the calls but no power requests behind them.
    // Trying costs a call of microseconds, once per process.
    bool powerRequestsWork()
    {
        static const bool work = []
        {
            const auto functions = lookUpPowerRequests();

            if (! functions.found())
                return false;

            auto* request = createPowerRequest (functions);

            if (! isPowerRequest (request))
                return false;

            CloseHandle (request);
            return true;
        }();

        return work;
    }

    SleepInhibitor::Request takePowerRequest()
    {
        const auto functions = lookUpPowerRequests();
        auto* request = createPowerRequest (functions);

        if (! isPowerRequest (request))
            return { false, -1, "PowerCreateRequest failed (error " + juce::String ((int) GetLastError()) + ")" };

        if (! functions.set (request, powerRequestSystemRequired))
        {
            const auto error = GetLastError();
            CloseHandle (request);
            return { false, -1, "PowerSetRequest failed (error " + juce::String ((int) error) + ")" };
        }

        return { true, reinterpret_cast<std::intptr_t> (request), "power request (system required)" };
    }
   #endif
}

//==============================================================================
/*  What the inhibitor and the thread that asks the system share. The inhibitor may go before
    the system has answered: the asking thread then gives back what it is given, unlogged,
    since the log need not outlive the inhibitor. */
struct SleepInhibitor::PendingRequest
{
    std::mutex lock;
    std::condition_variable answered;
    bool hasAnswer = false;
    bool abandoned = false;
    Request request;
    UpdateLog* log = nullptr;
};

SleepInhibitor::SleepInhibitor (UpdateLog* logToWriteTo, SystemCalls callsToUse)
    : updateLog (logToWriteTo),
      calls (callsToUse),
      creatingThread (std::this_thread::get_id())
{
    if (! calls.hasProcessRequest())
    {
        keepsThreadAwake = calls.keepThreadAwake (true);
        logEvent (keepsThreadAwake ? "Sleep inhibitor taken: execution state (system required) of the update's thread"
                                   : "No sleep inhibitor taken: this system has none");
        return;
    }

    processRequest = std::make_shared<PendingRequest>();
    processRequest->log = updateLog;

    // Detached: nothing ever waits for the system on the inhibitor's side, not even its end.
    std::thread ([pending = processRequest, take = calls.takeProcessRequest, release = calls.releaseProcessRequest]
    {
        auto request = take();
        const std::lock_guard<std::mutex> lock (pending->lock);

        if (pending->abandoned)
        {
            if (request.taken)
                release (request);

            return;
        }

        pending->request = std::move (request);
        pending->hasAnswer = true;

        if (pending->log != nullptr)
            pending->log->addEvent (describeAnswer (pending->request));

        pending->answered.notify_all();
    }).detach();
}

SleepInhibitor::~SleepInhibitor()
{
    if (keepsThreadAwake)
    {
        // The execution state belongs to the thread that set it.
        jassert (std::this_thread::get_id() == creatingThread);
        calls.keepThreadAwake (false);
        logEvent ("Sleep inhibitor released: execution state of the update's thread");
    }

    if (processRequest == nullptr)
        return;

    const std::lock_guard<std::mutex> lock (processRequest->lock);

    if (! processRequest->hasAnswer)
    {
        processRequest->abandoned = true;
        logEvent ("Sleep inhibitor given up before the system answered; what it gives is given back at once");
        return;
    }

    if (processRequest->request.taken)
    {
        calls.releaseProcessRequest (processRequest->request);
        logEvent ("Sleep inhibitor released: " + processRequest->request.description);
    }
}

void SleepInhibitor::waitForAnswer (int timeoutMs) const
{
    if (processRequest == nullptr)
        return;

    std::unique_lock<std::mutex> lock (processRequest->lock);
    processRequest->answered.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return processRequest->hasAnswer; });
}

void SleepInhibitor::logEvent (const juce::String& text) const
{
    if (updateLog != nullptr)
        updateLog->addEvent (text);
}

//==============================================================================
SleepInhibitor::SystemCalls SleepInhibitor::platformCalls()
{
    SystemCalls system {};

   #if JUCE_LINUX
    system.hasProcessRequest = [] { return true; };
    system.takeProcessRequest = takeLogindLock;
    system.releaseProcessRequest = [] (const Request& taken) { close ((int) taken.handle); };
    system.keepThreadAwake = [] (bool) { return false; };
   #elif JUCE_WINDOWS
    system.hasProcessRequest = powerRequestsWork;
    system.takeProcessRequest = takePowerRequest;
    system.releaseProcessRequest = [] (const Request& taken)
    {
        auto* request = reinterpret_cast<HANDLE> (taken.handle);
        lookUpPowerRequests().clear (request, powerRequestSystemRequired);
        CloseHandle (request);
    };
    system.keepThreadAwake = [] (bool keep)
    {
        return SetThreadExecutionState (keep ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS) != 0;
    };
   #else
    system.hasProcessRequest = [] { return false; };
    system.takeProcessRequest = [] { return Request { false, -1, "this system has none" }; };
    system.releaseProcessRequest = [] (const Request&) {};
    system.keepThreadAwake = [] (bool) { return false; };
   #endif

    return system;
}
