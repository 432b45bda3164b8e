#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "SleepRequests.h"
#include "UpdateLogFile.h"

class FirmwareUpdaterApplication : public juce::JUCEApplication
{
public:
    FirmwareUpdaterApplication() = default;
    ~FirmwareUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        MainWindow (SleepRequests& sleepRequests, UpdateLog* updateLog);

        void closeButtonPressed() override;
        bool keyPressed (const juce::KeyPress& key) override;

        // Each change of bounds rewrites the native size hints; they are put right again after it.
        void moved() override;
        void resized() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    // The log outlives the window, and with it every controller that writes to it.
    std::unique_ptr<UpdateLogFile> updateLog;
    // So do the sleep requests, which every controller keeps the computer awake through:
    // their thread ends after the windows have gone.
    std::unique_ptr<SleepRequests> sleepRequests;
    std::unique_ptr<MainWindow> mainWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpdaterApplication)
};
