// The sleep inhibitor's calls on Windows: a power request for the whole process where the
// system has working ones, the update's thread's execution state where it has not.

#include "SleepInhibitor.h"

#include <cstdint>
#include <type_traits>

#include <windows.h>

namespace
{
    // The names of winbase.h and winnt.h, spelt out: power requests arrived with Windows 7,
    // so neither the import nor the headers may be relied on.
    struct ReasonContext
    {
        ULONG version;
        DWORD flags;

        // The flags say which member is read. Only simpleReasonString is filled in here; the
        // larger detailed member still gives the struct the size and layout that the system's call
        // expects.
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

        // One missing entry point rules out all three: a request that could be created but not set
        // or cleared would be of no use.
        bool found() const noexcept { return create != nullptr && set != nullptr && clear != nullptr; }
    };

    PowerRequestFunctions lookUpPowerRequests()
    {
        PowerRequestFunctions functions;
        // The module handle is borrowed: GetModuleHandleW adds no reference, so nothing has to be
        // freed on any path.
        auto* kernel = GetModuleHandleW (L"kernel32.dll");

        if (kernel == nullptr)
            return functions;

        // A name that the system lacks leaves its pointer null, which found() then reports.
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
        // A named local, because the context holds a bare pointer into this string's storage: it
        // has to live until create has returned.
        juce::String reasonText (SleepInhibitor::reason);
        ReasonContext context {};
        context.version = powerRequestContextVersion;
        context.flags = powerRequestContextSimpleString;
        context.reason.simpleReasonString = const_cast<LPWSTR> (reasonText.toWideCharPointer());
        return functions.create (&context);
    }

    bool isPowerRequest (HANDLE request)
    {
        // PowerCreateRequest reports failure with INVALID_HANDLE_VALUE, not null, so a null test
        // alone would take a failure for a handle.
        return request != nullptr && request != INVALID_HANDLE_VALUE;
    }

    // Found is not enough: wine, for one, has the calls but no power requests behind them.
    // Trying costs a call of microseconds, once per process.
    bool powerRequestsWork()
    {
        // The static's initialiser runs once, even if several threads arrive together, and later
        // calls return the stored answer. The trial request is closed without being set, so it
        // never keeps the computer awake.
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

    // Call this only after powerRequestsWork() has returned true: the pointers are looked up again
    // but not tested for null. On success the open handle passes to the caller inside the Request,
    // and releaseProcessRequest has to close it.
    SleepInhibitor::Request takePowerRequest()
    {
        const auto functions = lookUpPowerRequests();
        auto* request = createPowerRequest (functions);

        if (! isPowerRequest (request))
            return { false, -1, "PowerCreateRequest failed (error " + juce::String ((int) GetLastError()) + ")" };

        if (! functions.set (request, powerRequestSystemRequired))
        {
            // Read before CloseHandle, which may overwrite the thread's last error.
            const auto error = GetLastError();
            CloseHandle (request);
            return { false, -1, "PowerSetRequest failed (error " + juce::String ((int) error) + ")" };
        }

        return { true, reinterpret_cast<std::intptr_t> (request), "power request (system required)" };
    }
}

//==============================================================================
SleepInhibitor::SystemCalls SleepInhibitor::platformCalls()
{
    SystemCalls system {};
    system.hasProcessRequest = powerRequestsWork;
    system.takeProcessRequest = takePowerRequest;
    system.releaseProcessRequest = [] (const Request& taken)
    {
        auto* request = reinterpret_cast<HANDLE> (taken.handle);
        // Undoes the one PowerSetRequest made in takePowerRequest, with the same request type,
        // while the handle is still open.
        lookUpPowerRequests().clear (request, powerRequestSystemRequired);
        CloseHandle (request);
    };
    // The execution state belongs to the calling thread, so true and the later false have to come
    // from the same thread. ES_CONTINUOUS alone drops the earlier demand. The call returns the
    // previous state, or 0 on failure, hence the comparison.
    system.keepThreadAwake = [] (bool keep)
    {
        return SetThreadExecutionState (keep ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS) != 0;
    };
    return system;
}
