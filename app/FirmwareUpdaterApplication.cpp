#include "FirmwareUpdaterApplication.h"
#include "ChangelogWindow.h"
#include "MainContentComponent.h"
#include "NativeWindow.h"
#include "CommandLineOptions.h"

#include <hidapi.h>

#if JUCE_LINUX
 #include <sys/utsname.h>
#endif

namespace
{
    // For the log: what support needs to know of the system, and nothing of its user.
    juce::String describeOperatingSystem()
    {
        auto text = juce::SystemStats::getOperatingSystemName();

       #if JUCE_WINDOWS
        const juce::String currentVersion ("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\");
        const auto displayVersion = juce::WindowsRegistry::getValue (currentVersion + "DisplayVersion");
        const auto build = juce::WindowsRegistry::getValue (currentVersion + "CurrentBuildNumber");
        const auto revision = juce::WindowsRegistry::getValue (currentVersion + "UBR");

        if (displayVersion.isNotEmpty())
            text << " " << displayVersion;

        if (build.isNotEmpty())
            text << " (build " << build << (revision.isNotEmpty() ? "." + revision : juce::String()) << ")";
       #elif JUCE_LINUX
        utsname system {};

        if (uname (&system) == 0)
            text << " " << system.release;

        juce::StringArray osRelease;
        juce::File ("/etc/os-release").readLines (osRelease);

        for (auto& line : osRelease)
            if (line.startsWith ("PRETTY_NAME="))
                text << " (" << line.fromFirstOccurrenceOf ("=", false, false).unquoted() << ")";
       #endif

        text << (juce::SystemStats::isOperatingSystem64Bit() ? ", 64-bit" : ", 32-bit");
        return text;
    }
}


FirmwareUpdaterApplication::~FirmwareUpdaterApplication() = default;

const juce::String FirmwareUpdaterApplication::getApplicationName()    { return "Tarrowind"; }
const juce::String FirmwareUpdaterApplication::getApplicationVersion() { return "1.0.0"; }
bool FirmwareUpdaterApplication::moreThanOneInstanceAllowed()          { return true; }

void FirmwareUpdaterApplication::initialise (const juce::String& commandLine)
{
    if (CommandLineOptions::handlePrintingOption (commandLine, UpdateLogFile::defaultFolder()))
    {
        quit();
        return;
    }

    updateLog = std::make_unique<UpdateLogFile> (UpdateLogFile::defaultFolder());
    updateLog->addEvent (getApplicationName() + " " + getApplicationVersion() + " started");
    updateLog->addEvent ("Operating system: " + describeOperatingSystem());

    // Once for the program's life: every update's worker uses the library in between.
    if (hid_init() != 0)
        updateLog->addEvent ("The USB HID library could not be started");

    sleepRequests = std::make_unique<SleepRequests>();
    mainWindow = std::make_unique<MainWindow> (*sleepRequests, updateLog.get());
}

void FirmwareUpdaterApplication::shutdown()
{
    // A changelog window owns itself and may still be open. It goes first, while the
    // wizard's look and feel, which it draws with, still exists.
    ChangelogWindow::deleteAllOpenWindows();
    mainWindow = nullptr;
    hid_exit();

    // The windows are closed: a request the system has not answered yet may hold the quit
    // back, out of sight, until the system answers or SleepInhibitor::requestTimeoutMs runs out.
    sleepRequests = nullptr;

    if (updateLog != nullptr)
        updateLog->addEvent ("Program closed");

    updateLog = nullptr;
}

void FirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void FirmwareUpdaterApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
FirmwareUpdaterApplication::MainWindow::MainWindow (SleepRequests& sleepRequests, UpdateLog* updateLog)
    : DocumentWindow ("Tarrowind", juce::Colour (0xffd3d3d3), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);

    // The focus goes to the page's button when the window is active, so the keyboard works the
    // wizard from the start.
    setWantsKeyboardFocus (false);
    setContentOwned (new MainContentComponent (sleepRequests, updateLog), true);
    centreWithSize (getWidth(), getHeight());
    NativeWindow::showProgramIcon (*this);

    setVisible (true);
}

void FirmwareUpdaterApplication::MainWindow::moved()
{
    DocumentWindow::moved();
    NativeWindow::keepFixedSize (*this);
}

void FirmwareUpdaterApplication::MainWindow::resized()
{
    DocumentWindow::resized();
    NativeWindow::keepFixedSize (*this);
}

bool FirmwareUpdaterApplication::MainWindow::keyPressed (const juce::KeyPress& key)
{
    return NativeWindow::passKeyToContent (*this, key);
}

void FirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
