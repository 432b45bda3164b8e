#include "TimerResolutionGuard.h"

#include <mutex>

#if JUCE_WINDOWS
 #include <windows.h>
#endif

namespace
{
    std::mutex guardLock;
    int guardCount = 0;
    TimerResolutionGuard::OptOutCall optOutCall = TimerResolutionGuard::setSystemOptOut;
}

TimerResolutionGuard::TimerResolutionGuard()
{
    const std::lock_guard<std::mutex> lock (guardLock);

    if (guardCount++ == 0)
        optOutCall (true);
}

TimerResolutionGuard::~TimerResolutionGuard()
{
    const std::lock_guard<std::mutex> lock (guardLock);

    if (--guardCount == 0)
        optOutCall (false);
}

TimerResolutionGuard::OptOutCall TimerResolutionGuard::replaceOptOutCall (OptOutCall newCall)
{
    const std::lock_guard<std::mutex> lock (guardLock);
    auto previous = optOutCall;
    optOutCall = newCall != nullptr ? newCall : setSystemOptOut;
    return previous;
}

bool TimerResolutionGuard::setSystemOptOut (bool optOut)
{
   #if JUCE_WINDOWS
    // The names of processthreadsapi.h, spelt out: the function arrived with Windows 8,
    // this information class with Windows 10 and the timer-resolution flag with Windows 11,
    // so neither the import nor the headers may be relied on.
    struct PowerThrottlingState
    {
        ULONG version;
        ULONG controlMask;
        ULONG stateMask;
    };

    using SetProcessInformationFunction = BOOL (WINAPI*) (HANDLE, int, LPVOID, DWORD);

    constexpr int processPowerThrottling = 4;
    constexpr ULONG powerThrottlingCurrentVersion = 1;
    constexpr ULONG ignoreTimerResolution = 0x4;

    auto* kernel = GetModuleHandleW (L"kernel32.dll");
    auto* address = kernel != nullptr ? GetProcAddress (kernel, "SetProcessInformation") : nullptr;

    if (address == nullptr)
        return false;

    auto setProcessInformation = reinterpret_cast<SetProcessInformationFunction> (reinterpret_cast<void*> (address));

    // Controlling the flag with its state bit clear means: always honour the timer
    // resolution that the process asked for. Controlling nothing hands every mechanism
    // back to the system.
    PowerThrottlingState state { powerThrottlingCurrentVersion, optOut ? ignoreTimerResolution : 0, 0 };
    return setProcessInformation (GetCurrentProcess(), processPowerThrottling, &state, sizeof (state)) != FALSE;
   #else
    juce::ignoreUnused (optOut);
    return false;
   #endif
}
