#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "BootLoader.h"
#include "BootLoaderOwner.h"
#include "ChangelogWindow.h"
#include "FittedPageText.h"
#include "KeyboardTextButton.h"
#include "QuorvellineLookAndFeel.h"
#include "SleepRequests.h"
#include "UpdateLog.h"

/*  The update wizard: the whole content of the main window.

    It leads the user page by page to the update, runs one BootLoader at a time and
    shows its status and progress. It also installs the program's look and feel for
    the whole process.
*/
class MainContentComponent : public juce::Component,
                             public juce::Button::Listener,
                             public BootLoaderOwner
{
public:
    /** The wizard's controllers keep the computer awake through sleepRequestsToUse, which
        must outlive the wizard. The wizard records its pages and its controllers' events in
        updateLogToWriteTo, which must outlive it too; without one nothing is recorded. */
    explicit MainContentComponent (SleepRequests& sleepRequestsToUse, UpdateLog* updateLogToWriteTo = nullptr);
    ~MainContentComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    void buttonClicked (juce::Button* button) override;
    void focusOfChildComponentChanged (FocusChangeType cause) override;

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    void setStatusText (const juce::String& text) override;
    void setProgress (double value) override;
    void unitPluggedIn() override;
    void unitIdentified (const FirmwareImage& firmware) override;
    void showErrorPage (const UpdateFailure& failure) override;
    void showFinishedPage (const FirmwareImage& installed) override;

    /** The finished page's line that names what was installed, e.g. "Kiv Compressor: firmware
        1.81 installed"; empty for firmware that names no model. */
    static juce::String describeInstalled (const FirmwareImage& installed);

    enum class WizardPage
    {
        none,
        welcome,
        instructions,
        connecting,
        connectionProblem,
        upToDate
    };

private:
    void setPage (WizardPage newPage);
    void startController (UpdateCore::Starts starts);
    void updatePageText();
    void focusPageButton();
    void shownTextChanged();
    static const char* nameOf (WizardPage pageToName);
    static juce::String describe (const UpdateFailure& failure);
    juce::String whereTheLogIs() const;

    // Destroyed in reverse order: the controller goes before the progress and text it
    // writes, and the look and feel outlives every child component.
    std::unique_ptr<QuorvellineLookAndFeel> lookAndFeel;
    SleepRequests& sleepRequests;
    UpdateLog* updateLog = nullptr;
    WizardPage page = WizardPage::none;
    juce::Image backgroundImage;
    juce::Path logoPath;
    juce::Rectangle<float> textArea;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<KeyboardTextButton> mainButton;
    std::unique_ptr<KeyboardTextButton> changelogButton;
    bool pageFocusPending = false;  // a page came while another window had the focus: its button takes it on return
    double progress = 0.5;
    juce::String pageText;
    juce::String failureText;   // why the last attempt failed and where its log is, below the error page's own text
    juce::String installedText; // what the last update installed, below the finished page's own text
    juce::String identifiedModel; // the model of the unit identified in this run, whose notes the changelog shows first
    std::unique_ptr<FittedPageText> fittedPageText; // pageText laid out in its box, made again when it changes
    std::unique_ptr<BootLoader> bootLoader;
    juce::Component::SafePointer<ChangelogWindow> changelogWindow;

    // Lets the tests look at the wizard's state without a window of their own.
    friend struct MainContentComponentProbe;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainContentComponent)
};
