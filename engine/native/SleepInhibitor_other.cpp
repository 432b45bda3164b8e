// The sleep inhibitor's calls where the program knows of no way to keep the computer awake:
// nothing is taken, and the update goes on the same.

#include "SleepInhibitor.h"

SleepInhibitor::SystemCalls SleepInhibitor::platformCalls()
{
    SystemCalls system {};
    system.hasProcessRequest = [] { return false; };
    system.takeProcessRequest = [] { return Request { false, -1, "this system has none" }; };
    system.releaseProcessRequest = [] (const Request&) {};
    system.keepThreadAwake = [] (bool) { return false; };
    return system;
}
