#include "SleepInhibitor.h"

// On its own in the engine's library, so that a test program that traces the calls can link
// its own definition in place of this one.
SleepInhibitor::SystemCalls SleepInhibitor::systemCalls()
{
    return platformCalls();
}
