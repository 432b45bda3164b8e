#include "FirmwareUpdaterApplication.h"
#include "ChangelogWindow.h"
#include "MainContentComponent.h"
#include "NativeWindow.h"


FirmwareUpdaterApplication::~FirmwareUpdaterApplication() = default;

const juce::String FirmwareUpdaterApplication::getApplicationName()    { return "Tarrowind"; }
const juce::String FirmwareUpdaterApplication::getApplicationVersion() { return "1.0.0"; }
bool FirmwareUpdaterApplication::moreThanOneInstanceAllowed()          { return true; }

void FirmwareUpdaterApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow>();
}

void FirmwareUpdaterApplication::shutdown()
{
    // A changelog window owns itself and may still be open. It goes first, while the
    // wizard's look and feel, which it draws with, still exists.
    ChangelogWindow::deleteAllOpenWindows();
    mainWindow = nullptr;
}

void FirmwareUpdaterApplication::anotherInstanceStarted (const juce::String&)
{
}

void FirmwareUpdaterApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
FirmwareUpdaterApplication::MainWindow::MainWindow()
    : DocumentWindow ("Tarrowind", juce::Colour (0xffd3d3d3), DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar (true);
    setContentOwned (new MainContentComponent(), true);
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

void FirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
