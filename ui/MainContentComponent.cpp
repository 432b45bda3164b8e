/*
 * Runs a firmware update wizard as a small state machine: setPage is the one place where the page
 * changes, and it sets the button, the progress bar, the text and, where needed, the controller.
 * Button clicks move the user forward, while the controller calls back through the owner methods
 * to report a unit, a status, progress, a failure or success. Texts and values are stored in
 * fields first and reach the screen later, through paint and the progress bar's timer. A field
 * that a page shows must therefore be set before setPage is called, because the page text is put
 * together there.
 */
#include "MainContentComponent.h"
#include "LogoOutlineData.h"
#include "WizardAccessibilityHandler.h"

#include <BinaryData.h>

// The order of the steps matters: the picture gives the size, the size gives the layout, and
// setPage comes last because it uses both the buttons and the progress bar.
MainContentComponent::MainContentComponent (SleepRequests& sleepRequestsToUse, UpdateLog* updateLogToWriteTo)
    : sleepRequests (sleepRequestsToUse),
      updateLog (updateLogToWriteTo),
      backgroundImage (juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize))
{
    // The component takes the picture's exact size, and the positions below are worked out from it
    // once, since resized() does nothing.
    setSize (backgroundImage.getWidth(), backgroundImage.getHeight());

    const auto w = getWidth();
    const auto h = getHeight();

    // Installed as the default before any child exists, so that the children are drawn by it from
    // the start.
    lookAndFeel = std::make_unique<QuorvellineLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (lookAndFeel.get());

    {
        // The stream reads the outline data in place (false means no copy).
        juce::MemoryInputStream logoStream (logoOutlineData, (size_t) logoOutlineDataSize, false);
        logoPath.loadPathFromStream (logoStream);

        // The height follows from the outline's own proportions. For a picture 600 wide the logo
        // is 500 wide, and an outline four times as wide as it is high becomes 125 high.
        const auto bounds = logoPath.getBounds();
        const auto logoWidth = (float) (w - 100);
        const auto logoHeight = logoWidth * bounds.getHeight() / bounds.getWidth();

        logoPath.applyTransform (logoPath.getTransformToScaleToFit (50.0f, 20.0f, logoWidth, logoHeight,
                                                                    true, juce::Justification::centred));
    }

    mainButton = std::make_unique<KeyboardTextButton>();
    addAndMakeVisible (*mainButton);
    mainButton->setBounds (w / 2 - 75, h - 42, 150, 30);
    // Hidden until setPage has given it a caption.
    mainButton->setVisible (false);
    mainButton->addListener (this);

    changelogButton = std::make_unique<KeyboardTextButton>();
    addAndMakeVisible (*changelogButton);
    changelogButton->setBounds (w - 150, h - 42, 125, 30);
    changelogButton->setButtonText ("SHOW CHANGELOG");
    changelogButton->addListener (this);

    // Tab goes from the page's button to SHOW CHANGELOG and back; the window hands the focus
    // to the first of them that shows.
    mainButton->setExplicitFocusOrder (1);
    changelogButton->setExplicitFocusOrder (2);

    progress = 0.5;
    // The bar keeps a reference to the progress field, not a copy of its value, so setProgress
    // needs no call to the bar.
    progressBar = std::make_unique<juce::ProgressBar> (progress);
    addAndMakeVisible (*progressBar);
    progressBar->setBounds (60, h - 120, w - 125, 25);
    progressBar->setVisible (false);

    // The panel behind the text ends 25 above the bottom edge, a little below the top of the
    // buttons; paint makes the text's own box shorter.
    textArea = { 50.0f, 150.0f, (float) (w - 100), (float) (h - 175) };

    // The page field starts as none, so this counts as a change and sets up the first page in
    // full.
    setPage (WizardPage::welcome);
}

// The fields go in reverse order of declaration; see the header.
MainContentComponent::~MainContentComponent() = default;

//==============================================================================
void MainContentComponent::setPage (WizardPage newPage)
{
    // Asking for the page already shown does nothing: no log entry, no new controller and no new
    // text.
    if (newPage == page)
        return;

    // Logged before the switch, so that the entry comes ahead of whatever a controller started
    // below records.
    if (updateLog != nullptr)
        updateLog->addEvent (juce::String ("Page shown: ") + nameOf (newPage));

    mainButton->setTopLeftPosition (getWidth() / 2 - 75, mainButton->getY());

    switch (newPage)
    {
        case WizardPage::connecting:
            // A negative value makes the bar draw moving stripes, until the controller reports a
            // real value.
            progress = -1.0;
            mainButton->setVisible (false);
            progressBar->setVisible (true);

            // The page that asked for the unit watched for it: its controller goes on with the update.
            if (bootLoader != nullptr)
                bootLoader->startNow();
            else
                startController (UpdateCore::Starts::now);

            break;

        case WizardPage::instructions:
        // A controller that is still there is kept. Coming from a failure there is none, because
        // showErrorPage has just destroyed it.
        case WizardPage::connectionProblem:
            // Both pages ask the user to plug the unit in: the update starts by itself once
            // it is; after a failure, only for a unit plugged in anew, never for the one that failed.
            if (bootLoader == nullptr)
                startController (newPage == WizardPage::instructions ? UpdateCore::Starts::whenPluggedIn
                                                                     : UpdateCore::Starts::whenPluggedInAnew);
            [[fallthrough]];

        case WizardPage::welcome:
        case WizardPage::upToDate:
        {
            // These captions also appear in nameOf, in the names written to the log; change them
            // together.
            const char* caption = newPage == WizardPage::welcome           ? "START"
                                : newPage == WizardPage::instructions      ? "NEXT"
                                : newPage == WizardPage::connectionProblem ? "RETRY"
                                                                           : "CLOSE";
            mainButton->setButtonText (caption);
            mainButton->setVisible (true);
            progressBar->setVisible (false);
            break;
        }

        case WizardPage::none:
            mainButton->setVisible (false);
            progressBar->setVisible (false);
            break;
    }

    // Must come before updatePageText, which chooses the text by this field.
    page = newPage;
    updatePageText();
    // Comes after the switch, because the choice of button depends on whether mainButton is
    // visible by now.
    focusPageButton();
}

// Starts::now goes straight to the update; the other two values wait for a unit, and a later
// startNow() on the same controller turns the waiting into an update.
void MainContentComponent::startController (UpdateCore::Starts starts)
{
    // Two controllers never exist at once: the last one went with its page.
    jassert (bootLoader == nullptr);
    bootLoader = std::make_unique<BootLoader> (this, FirmwareImages::forBootloaderVersion, updateLog, sleepRequests, starts);
}

// Puts the focus on the page's button, or on the changelog button while the page has none, as
// during connecting. If the focus is elsewhere, only the pending flag is set, and
// focusOfChildComponentChanged finishes the work later. The first page normally goes that way, as
// it is set before the component is in a window.
void MainContentComponent::focusPageButton()
{
    // Never taken from another window (the changelog, say): the page's button takes the
    // focus when this window has it again.
    pageFocusPending = ! hasKeyboardFocus (true);

    if (pageFocusPending)
        return;

    if (mainButton->isVisible())
        mainButton->grabKeyboardFocus();
    else
        changelogButton->grabKeyboardFocus();
}

// Called when the focus enters or leaves a child, so hasKeyboardFocus sorts out the losses. Moving
// the focus in focusPageButton leads back here too, but the flag is already false by then and
// nothing more is posted.
void MainContentComponent::focusOfChildComponentChanged (FocusChangeType)
{
    if (pageFocusPending && hasKeyboardFocus (true))
    {
        // Not from inside the framework's own focus change.
        juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainContentComponent> (this)]
        {
            // Checked again because the wizard may be gone, or an earlier posted call may have
            // done the work, by the time this runs.
            if (safeThis != nullptr && safeThis->pageFocusPending)
                safeThis->focusPageButton();
        });
    }
}

// Names for the log, not for the user.
const char* MainContentComponent::nameOf (WizardPage pageToName)
{
    switch (pageToName)
    {
        case WizardPage::welcome:           return "welcome (START)";
        case WizardPage::instructions:      return "instructions (NEXT)";
        case WizardPage::connecting:        return "connecting";
        case WizardPage::connectionProblem: return "connection problem (RETRY)";
        case WizardPage::upToDate:          return "up to date (CLOSE)";
        case WizardPage::none:              break;
    }

    return "none";
}

// Turns a failure into one line for the error page. The bootloader version is the only part taken
// from the failure's data; a reason outside the enum falls through to the last line.
juce::String MainContentComponent::describe (const UpdateFailure& failure)
{
    using Reason = UpdateFailure::Reason;

    switch (failure.reason)
    {
        case Reason::noUnit:               return "Reason: no unit was found.";
        case Reason::severalUnits:         return "Reason: more than one unit is connected; connect only the one to update.";
        case Reason::unitInUse:            return "Reason: another Tarrowind window is updating this unit.";
        case Reason::noResponse:           return "Reason: the unit did not answer.";
        case Reason::unitGone:             return "Reason: the unit was disconnected during the update.";
        case Reason::noFirmwareForVersion: return "Reason: bootloader version " + failure.bootloaderVersion + " has no firmware here.";
        case Reason::badImage:             return "Reason: the firmware image is damaged.";
    }

    return "Reason: unknown.";
}

juce::String MainContentComponent::whereTheLogIs() const
{
    // Without a log this is an empty File, which does not exist as a file, so the result is an
    // empty string. A log run.log in /tmp/logs gives "Log: run.log in /tmp/logs".
    const auto file = updateLog != nullptr ? updateLog->getFile() : juce::File();

    // The folder as "Tarrowind --log-folder" prints it.
    return file.existsAsFile() ? "Log: " + file.getFileName() + " in " + file.getParentDirectory().getFullPathName()
                               : juce::String();
}

// Builds the text from the page field alone, plus failureText or installedText, and replaces
// whatever status text was shown before.
void MainContentComponent::updatePageText()
{
    juce::String text;

    switch (page)
    {
        case WizardPage::welcome:
            text << "Welcome to the Quorvelline Compressor firmware updater. \n"
                 << "Please follow instrucions bellow:\n"
                 << "\n"
                 << "1. Turn on Quorvelline Compressor.\n"
                 << "2. Connect Quorvelline Compressor\nto the computer with the USB cable.\n"
                 << "3. Be sure that you have only one Compressor\nconnected to the computer.\n"
                 << "4. Click \"START\" button.\n";
            break;

        case WizardPage::instructions:
            text << "Compressor firmware update:\n"
                 << "Please follow instrucions bellow:\n\n"
                 << "For Kiv compressor select \"F/W UPDATE\" by turning SET knob\n"
                 << "Press ENGAGE and SET knob simultaneously\n\n"
                 << "For Orvanelle Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
                 << "Update should start automaticly. If not, click \"NEXT\" button.\n";
            break;

        case WizardPage::connecting:
            text << "Connecting...";
            break;

        // The fixed text ends with a line break, so failureText begins on its own line without
        // bringing one.
        case WizardPage::connectionProblem:
            text << "There is problem with connection:\n"
                 << "Please try again to follow instrucions below:\n\n"
                 << "For Kiv compressor select \"F/W UPDATE\" by turning SET knob\n"
                 << "Press ENGAGE and SET knob simultaneously\n\n"
                 << "For Orvanelle Compressor go to MENU, SETUP and click FIRMWARE UPDATE\n\n"
                 << "Update should start automaticly. If not, click \"NEXT\" button.\n"
                 << failureText;
            break;

        // There is no line break at the end here: installedText brings its own, and when it is
        // empty no blank line is left.
        case WizardPage::upToDate:
            text << "Your Quorvelline Compressor is up-to-date!\n"
                 << "All you need is to close update app and to restart Compressor."
                 << installedText;
            break;

        case WizardPage::none:
            break;
    }

    pageText = text;
    // Only asks for a redraw; paint notices that pageText differs from the text it last laid out
    // and makes a new layout.
    repaint();
    shownTextChanged();
}

//==============================================================================
void MainContentComponent::buttonClicked (juce::Button* button)
{
    if (button == changelogButton.get())
    {
        // While the changelog is open, another click on its button does nothing.
        if (changelogWindow != nullptr)
            return;

        // The window owns itself and deletes itself when closed; the SafePointer then reads null.
        changelogWindow = new ChangelogWindow (identifiedModel);
        // Sizes the window to 500 by 350 and centres it over the wizard.
        changelogWindow->centreAroundComponent (this, 500, 350);
        changelogWindow->setVisible (true);
        return;
    }

    // What the main button does depends on the page, not on its caption.
    switch (page)
    {
        case WizardPage::welcome:
            // Does not start the update yet: the instructions page begins to watch for a unit, and
            // the update follows when one is plugged in or NEXT is clicked.
            setPage (WizardPage::instructions);
            break;

        case WizardPage::instructions:
        case WizardPage::connectionProblem:
            setPage (WizardPage::connecting);
            break;

        case WizardPage::upToDate:
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
            break;

        case WizardPage::none:
        case WizardPage::connecting:
            break;
    }
}

//==============================================================================
void MainContentComponent::setStatusText (const juce::String& text)
{
    // Replaces the whole page text, not a part of it, and lasts until the next status or page
    // change.
    pageText = text;
    repaint();
    shownTextChanged();

    // A status comes on its own, not from something the user did: say it out loud.
    juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::medium);
}

std::unique_ptr<juce::AccessibilityHandler> MainContentComponent::createAccessibilityHandler()
{
    // The handler is given a function rather than the text, so it reads pageText as it is at the
    // moment of asking.
    return std::make_unique<WizardAccessibilityHandler> (*this, [this] { return pageText; });
}

void MainContentComponent::shownTextChanged()
{
    // The text is painted; screen readers learn of it through the accessibility handler.
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::textChanged);
}

// From 0 up to, but not including, 1 the bar fills; any other value shows the moving stripes.
void MainContentComponent::setProgress (double value)
{
    // The progress bar polls this value on its own timer.
    progress = value;
}

void MainContentComponent::showErrorPage (const UpdateFailure& failure)
{
    // The failure is read completely before the controller is destroyed below, so it may belong to
    // the controller. The text also has to be ready before setPage, which copies it into the page.
    failureText = describe (failure);
    const auto logLine = whereTheLogIs();

    if (logLine.isNotEmpty())
        failureText << "\n" << logLine;

    // The update has ended: its controller goes with it, and with it the device, at once,
    // before the page's own watch begins.
    bootLoader.reset();
    // With bootLoader now empty, setPage starts a new controller that waits for a unit plugged in
    // anew. If the old one were still there, no new one would be started.
    setPage (WizardPage::connectionProblem);
}

// The waiting controller reports a unit here, and setPage then tells that same controller to
// start. On the other pages the call is ignored, so an update under way is not started twice.
void MainContentComponent::unitPluggedIn()
{
    if (page == WizardPage::instructions || page == WizardPage::connectionProblem)
        setPage (WizardPage::connecting);
}

void MainContentComponent::unitIdentified (const FirmwareImage& firmware)
{
    // Kept for the rest of the run, so a changelog window opened later is given this model, even
    // after a failure.
    identifiedModel = juce::String::fromUTF8 (firmware.model);
}

juce::String MainContentComponent::describeInstalled (const FirmwareImage& installed)
{
    // Both names are needed for the line; with either one null the result is empty, and the
    // callers then show and log nothing.
    if (installed.model == nullptr || installed.release == nullptr)
        return {};

    return juce::String::fromUTF8 (installed.model) + ": firmware " + juce::String::fromUTF8 (installed.release) + " installed";
}

void MainContentComponent::showFinishedPage (const FirmwareImage& installed)
{
    // Read before the controller is destroyed at the end, in case the firmware description belongs
    // to it.
    const auto line = describeInstalled (installed);
    installedText = line.isNotEmpty() ? "\n" + line : juce::String();

    if (updateLog != nullptr && line.isNotEmpty())
        updateLog->addEvent (line);

    // Unlike in showErrorPage, the page may change before the controller goes, because this page
    // starts no controller of its own.
    setPage (WizardPage::upToDate);
    bootLoader.reset();
}

//==============================================================================
void MainContentComponent::paint (juce::Graphics& g)
{
    // Painted from back to front: picture, logo shadow, logo, title, panel, text.
    g.drawImageAt (backgroundImage, 0, 0);

    // Drawn before the logo is filled, so that only the part of the shadow outside the logo shows.
    juce::DropShadow (juce::Colour (0xff555555), 10, {}).drawForPath (g, logoPath);

    g.setColour (juce::Colours::white);
    g.fillPath (logoPath);

    g.setFont (20.0f);
    g.drawText ("QUORVELLINE COMPRESSOR FIRMWARE UPDATER",
                juce::Rectangle<int> (50, 125, getWidth() - 100, 50),
                juce::Justification::centredTop, true);

    if (page != WizardPage::none)
    {
        // An alpha of 153 out of 255 makes the panel 60 percent black, so the picture still shows
        // through.
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 153));
        g.fillRoundedRectangle (textArea, 10.0f);
    }

    // The framework's fitted text would let a long text with line breaks spill over the
    // title and under the buttons; FittedPageText keeps it inside the box.
    if (fittedPageText == nullptr || fittedPageText->getText() != pageText)
    {
        // The 20 taken off keep the text clear of the buttons. At a height of 500 the panel runs
        // from 150 to 475, the text box ends at 455 and the buttons begin at 458.
        const juce::Rectangle<int> box ((int) textArea.getX(), (int) textArea.getY(),
                                        (int) textArea.getWidth(), (int) textArea.getHeight() - 20);
        // Laid out again only when the text changes, since the box stays the same. The height of
        // 20 is where the fitting starts; a long text may end up smaller.
        fittedPageText = std::make_unique<FittedPageText> (pageText, juce::Font (20.0f), box);
    }

    g.setColour (juce::Colours::white);
    g.setFont (20.0f);
    fittedPageText->draw (g);
}

void MainContentComponent::resized()
{
    // The layout is fixed at construction.
}
