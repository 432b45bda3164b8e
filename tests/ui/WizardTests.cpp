#include "ChangelogWindow.h"
#include "LogoOutlineData.h"
#include "MainContentComponent.h"
#include "UiTestHelpers.h"
#include "UnitChecks.h"
#include "../engine/RecordingLog.h"
#include "UpdateTestSupport.h"

#include <BinaryData.h>
#include <simunit_control.h>

using uitest::coloursMatch;
using Page = MainContentComponent::WizardPage;

// The wizard's state, as the tests need to see it (a friend of the wizard).
struct MainContentComponentProbe
{
    explicit MainContentComponentProbe (MainContentComponent& w) : wizard (w) {}

    Page page() const                           { return wizard.page; }
    const juce::String& pageText() const        { return wizard.pageText; }
    double progress() const                     { return wizard.progress; }
    BootLoader* controller() const              { return wizard.bootLoader.get(); }
    ChangelogWindow* changelogWindow() const    { return wizard.changelogWindow.getComponent(); }
    const juce::Path& logo() const              { return wizard.logoPath; }
    KeyboardTextButton& mainButton() const      { return *wizard.mainButton; }
    KeyboardTextButton& changelogButton() const { return *wizard.changelogButton; }
    juce::ProgressBar& progressBar() const      { return *wizard.progressBar; }

    void clickMain()        { wizard.buttonClicked (&mainButton()); }
    void showPageAnew (Page page)  { wizard.setPage (Page::none); wizard.setPage (page); }
    void clickChangelog()   { wizard.buttonClicked (&changelogButton()); }

    MainContentComponent& wizard;
};

namespace
{
    using testsupport::unitStats;

    struct WizardTest : public ::testing::Test
    {
        WizardTest()
        {
            simunit_reset();
            wizard = std::make_unique<MainContentComponent> (sleepRequests);
        }

        ~WizardTest() override
        {
            ChangelogWindow::deleteAllOpenWindows();
        }

        MainContentComponentProbe probe() { return MainContentComponentProbe (*wizard); }

        // What a page shows, for comparing before and after something that must change nothing.
        void expectPage (Page page, const char* caption, const char* textStart)
        {
            auto p = probe();
            EXPECT_EQ ((int) page, (int) p.page());
            EXPECT_TRUE (p.pageText().startsWith (textStart)) << p.pageText();
            EXPECT_EQ (juce::String (caption), p.mainButton().getButtonText());
            EXPECT_TRUE (p.mainButton().isVisible());
            EXPECT_FALSE (p.progressBar().isVisible());
            EXPECT_TRUE (p.changelogButton().isVisible());
        }

        void expectConnecting()
        {
            auto p = probe();
            EXPECT_EQ ((int) Page::connecting, (int) p.page());
            EXPECT_EQ (juce::String ("Connecting..."), p.pageText());
            EXPECT_EQ (-1.0, p.progress());
            EXPECT_FALSE (p.mainButton().isVisible());
            EXPECT_TRUE (p.progressBar().isVisible());
            EXPECT_NE (nullptr, p.controller());
        }

        bool runUntilPage (Page page, int timeoutMs = 60000)
        {
            return uitest::runUntil ([this, page] { return probe().page() == page; }, timeoutMs);
        }

        // Outlives the wizard, which keeps the computer awake through it.
        SleepRequests sleepRequests;
        std::unique_ptr<MainContentComponent> wizard;
    };

    const char* const welcomeStart = "Welcome to the Quorvelline Compressor firmware updater. \nPlease follow instrucions bellow:\n";
    const char* const instructionsStart = "Compressor firmware update:\nPlease follow instrucions bellow:\n\n";
    const char* const problemStart = "There is problem with connection:\nPlease try again to follow instrucions below:\n\n";
    const char* const upToDateText = "Your Quorvelline Compressor is up-to-date!\n"
                                     "All you need is to close update app and to restart Compressor.";
    const char* const kivInstalled = "Kiv Compressor: firmware 1.81 installed";
}

//==============================================================================
TEST_F (WizardTest, WalksFromWelcomeThroughAWholeUpdateToUpToDate)
{
    auto p = probe();
    EXPECT_EQ (600, wizard->getWidth());
    EXPECT_EQ (400, wizard->getHeight());

    expectPage (Page::welcome, "START", welcomeStart);
    EXPECT_TRUE (p.pageText().endsWith ("4. Click \"START\" button.\n"));
    EXPECT_EQ (nullptr, p.controller());

    // No unit yet: the instructions page watches for it, and NEXT is the user's to press.
    simunit_set_present (0);
    p.clickMain();
    expectPage (Page::instructions, "NEXT", instructionsStart);
    EXPECT_TRUE (p.pageText().endsWith ("Update should start automaticly. If not, click \"NEXT\" button.\n"));
    const auto* watching = p.controller();
    EXPECT_NE (nullptr, watching) << "the page watches for the unit";

    // The unit holds its answer to erase, so that the update waits on the connecting page.
    simunit_gate_answer_to_code (2, 1);
    p.clickMain();
    expectConnecting();
    EXPECT_EQ (watching, p.controller()) << "the controller that watched goes on with the update";

    // Found by the update's own wait for it.
    simunit_set_present (1);

    // The controller's statuses replace "Connecting...".
    ASSERT_TRUE (uitest::runUntil ([&] { return p.pageText() == "Erasing..."; }));
    EXPECT_EQ (Page::connecting, p.page());
    simunit_open_gate();

    ASSERT_TRUE (runUntilPage (Page::upToDate));
    expectPage (Page::upToDate, "CLOSE", upToDateText);
    EXPECT_EQ (juce::String (upToDateText) + "\n" + kivInstalled, p.pageText());
    EXPECT_EQ (nullptr, p.controller()) << "the finished controller is destroyed";

    const auto stats = unitStats();
    EXPECT_EQ (1u, stats.start_requests);
    EXPECT_EQ (0u, stats.open_handles) << "the device is released";
    EXPECT_EQ (1u, stats.open_calls);
}

TEST_F (WizardTest, AFailedControllerGoesWithItsPageAndRetryStartsANewOne)
{
    struct Case
    {
        const char* why;
        std::function<void()> breakUnit, repairUnit;
    };

    // The unit that failed stays listed and starts nothing by itself: RETRY does. A unit
    // that was not there when the update failed starts it as soon as it is plugged in.
    const Case cases[] = {
        { "no unit",                [] { simunit_set_present (0); },    [] { simunit_set_present (1); } },
        { "unknown bootloader 9.9", [] { simunit_set_version (9, 9); }, [] { simunit_set_version (4, 1); } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        simunit_reset();
        RecordingLog log;
        wizard = std::make_unique<MainContentComponent> (sleepRequests, &log);
        auto p = probe();
        c.breakUnit();
        const bool arrives = juce::String (c.why) == "no unit";

        p.clickMain();
        p.clickMain();
        expectConnecting();

        ASSERT_TRUE (runUntilPage (Page::connectionProblem));
        expectPage (Page::connectionProblem, "RETRY", problemStart);
        EXPECT_NE (nullptr, p.controller()) << "the page watches for a unit plugged in anew";
        EXPECT_EQ (0u, unitStats().open_handles) << "the failed controller went, and with it the device";
        EXPECT_TRUE (log.snapshot().contains ("Update controller destroyed"));

        // The page's watch has looked once: what it listed then is what the update failed with.
        const auto listingsAtTheErrorPage = unitStats().enumerate_calls;
        ASSERT_TRUE (uitest::runUntil ([&] { return unitStats().enumerate_calls > listingsAtTheErrorPage; }));

        const auto linesAtTheErrorPage = log.snapshot().size();
        c.repairUnit();

        if (! arrives)
        {
            uitest::runUntil ([] { return false; }, 1000);
            EXPECT_EQ (Page::connectionProblem, p.page()) << "the unit that failed started nothing by itself";
            p.clickMain();
            expectConnecting();
        }

        ASSERT_TRUE (runUntilPage (Page::connecting)) << log.snapshot().joinIntoString ("\n");
        const auto events = log.snapshot();
        const auto sinceTheErrorPage = juce::StringArray (events.strings.begin() + linesAtTheErrorPage, events.size() - linesAtTheErrorPage);
        EXPECT_EQ (arrives, sinceTheErrorPage.contains ("Unit plugged in: the update starts by itself"));

        ASSERT_TRUE (runUntilPage (Page::upToDate));
        EXPECT_EQ (nullptr, p.controller());

        const auto stats = unitStats();
        EXPECT_EQ (1u, stats.start_requests);
        EXPECT_EQ (stats.open_calls - stats.open_failures, stats.close_calls);
        EXPECT_EQ (0u, stats.open_handles);
        EXPECT_EQ (0u, stats.exit_with_open_handles) << "two controllers held the device at once";
    }
}

// The pages that ask the user to plug the unit in watch for it, and the update starts by
// itself once it is; the welcome and the finished page start nothing, however the unit comes
// and goes.
TEST_F (WizardTest, AUnitPluggedInStartsTheUpdateOnlyOnThePageThatAsksForIt)
{
    RecordingLog log;
    wizard = std::make_unique<MainContentComponent> (sleepRequests, &log);
    auto p = probe();
    simunit_set_present (0);

    uitest::runUntil ([] { return false; }, 700);
    EXPECT_EQ (0u, unitStats().enumerate_calls) << "nothing is listed on the welcome page";
    simunit_set_present (1);
    uitest::runUntil ([] { return false; }, 700);
    EXPECT_EQ (Page::welcome, p.page());
    simunit_set_present (0);

    p.clickMain();
    uitest::runUntil ([] { return false; }, 1000);
    EXPECT_EQ (Page::instructions, p.page()) << "no unit, no start";
    EXPECT_GT (unitStats().enumerate_calls, 1u) << "listed again while the page shows";

    simunit_set_present (1);
    ASSERT_TRUE (runUntilPage (Page::connecting)) << "started by itself\n" << log.snapshot().joinIntoString ("\n");
    ASSERT_TRUE (runUntilPage (Page::upToDate));
    EXPECT_EQ (1u, unitStats().start_requests);

    const auto events = log.snapshot();
    const auto instructions = events.indexOf ("Page shown: instructions (NEXT)");
    const auto pluggedIn = events.indexOf ("Unit plugged in: the update starts by itself");
    const auto connecting = events.indexOf ("Page shown: connecting");
    EXPECT_TRUE (instructions >= 0 && instructions < pluggedIn && pluggedIn < connecting) << events.joinIntoString ("\n");

    // The unit restarts into its new firmware and is put back into update mode: nothing more.
    const auto listingsAtTheEnd = unitStats().enumerate_calls;
    simunit_unplug();
    uitest::runUntil ([] { return false; }, 500);
    simunit_plug_in();
    uitest::runUntil ([] { return false; }, 1000);
    EXPECT_EQ (Page::upToDate, p.page());
    EXPECT_EQ (1u, unitStats().start_requests);
    EXPECT_EQ (listingsAtTheEnd, unitStats().enumerate_calls) << "nothing is listed on the finished page";
    EXPECT_EQ (nullptr, p.controller());
}

TEST_F (WizardTest, PaintsBackgroundLogoTranslucentTextBoxAndButtons)
{
    auto p = probe();
    const auto background = juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize);
    const auto image = uitest::render (*wizard);

    EXPECT_TRUE (coloursMatch (background.getPixelAt (20, 300), image.getPixelAt (20, 300), 0)) << "plain background";
    EXPECT_TRUE (coloursMatch (juce::Colours::white, image.getPixelAt (53, 75), 0)) << "the logo's left edge";
    EXPECT_FALSE (coloursMatch (background.getPixelAt (47, 75), image.getPixelAt (47, 75), 3)) << "its drop shadow";

    // The text box is 60 % black over the background; these points are clear of text and buttons.
    for (auto [x, y] : { std::pair { 70, 368 }, std::pair { 400, 368 }, std::pair { 545, 352 } })
    {
        const auto under = background.getPixelAt (x, y);
        const auto dimmed = [] (juce::uint8 level) { return (juce::uint8) juce::roundToInt (level * 102 / 255.0); };
        const auto expected = juce::Colour (dimmed (under.getRed()), dimmed (under.getGreen()), dimmed (under.getBlue()));
        EXPECT_TRUE (coloursMatch (expected, image.getPixelAt (x, y))) << x << ", " << y;
    }

    EXPECT_TRUE (coloursMatch (juce::Colour (0xff333333), image.getPixelAt (451, 359), 0)) << "SHOW CHANGELOG";

    const std::pair<juce::Button::ButtonState, juce::uint32> mainButtonShades[] = {
        { juce::Button::buttonNormal, 0xff333333 },
        { juce::Button::buttonOver,   0xff5a5a5a },
        { juce::Button::buttonDown,   0xff262626 },
    };

    for (auto [state, shade] : mainButtonShades)
    {
        p.mainButton().setState (state);
        EXPECT_TRUE (coloursMatch (juce::Colour (shade), uitest::render (*wizard).getPixelAt (226, 359), 0))
            << "START in state " << (int) state;
    }
}

TEST_F (WizardTest, LogoIsFittedFiveHundredPixelsWideFromTwentyDown)
{
    ASSERT_GT (logoOutlineDataSize, 2);
    EXPECT_EQ ('n', logoOutlineData[0]);
    EXPECT_EQ ('e', logoOutlineData[logoOutlineDataSize - 1]);

    juce::Path outline;
    juce::MemoryInputStream stream (logoOutlineData, (size_t) logoOutlineDataSize, false);
    outline.loadPathFromStream (stream);
    const auto raw = outline.getBounds();
    EXPECT_NEAR (4.5, raw.getWidth() / raw.getHeight(), 0.2);

    const auto fitted = probe().logo().getBounds();
    EXPECT_NEAR (50.0f, fitted.getX(), 0.01f);
    EXPECT_NEAR (20.0f, fitted.getY(), 0.01f);
    EXPECT_NEAR (550.0f, fitted.getRight(), 0.01f);
    EXPECT_NEAR (130.0f, fitted.getBottom(), 5.0f) << "just above the title, which starts at 125";
}

TEST_F (WizardTest, ChangelogButtonOpensOneWindowAtATimeOnAnyPage)
{
    auto p = probe();
    p.clickChangelog();

    const auto opened = uitest::windowsOnDesktop<ChangelogWindow>();
    ASSERT_EQ (1, opened.size());
    auto* first = opened[0];
    EXPECT_EQ (first, p.changelogWindow());
    EXPECT_TRUE (first->isVisible());
    EXPECT_TRUE (first->isAlwaysOnTop());
    EXPECT_EQ (juce::Rectangle<int> (0, 0, 500, 350), first->getLocalBounds());

    p.clickChangelog();
    EXPECT_EQ (opened, uitest::windowsOnDesktop<ChangelogWindow>()) << "a second press opened another window";

    first->closeButtonPressed();
    EXPECT_TRUE (uitest::windowsOnDesktop<ChangelogWindow>().isEmpty());
    EXPECT_EQ (nullptr, p.changelogWindow());

    // Once closed, the next press opens a new one; pages do not matter and do not change.
    p.clickMain();
    p.clickChangelog();
    EXPECT_EQ (1, uitest::windowsOnDesktop<ChangelogWindow>().size());
    EXPECT_NE (nullptr, p.changelogWindow());
    EXPECT_EQ (Page::instructions, p.page());
}

TEST_F (WizardTest, ShutdownDuringAnUpdateWithTheChangelogOpenLeavesNothingBehind)
{
    // The wizard in a window, as the application has it; the unit's gate holds the update at
    // its 20th program command, so that it is still running whatever the machine's pace.
    simunit_gate_answer_to_code (3, 20);
    auto window = std::make_unique<juce::DocumentWindow> ("Tarrowind", juce::Colours::lightgrey,
                                                          juce::DocumentWindow::allButtons, true);
    auto* shownWizard = wizard.get();
    window->setContentOwned (wizard.release(), true);
    MainContentComponentProbe p (*shownWizard);

    p.clickMain();
    p.clickMain();
    ASSERT_TRUE (uitest::runUntil ([] { return unitStats().gate_holding == 1; }));
    p.clickChangelog();
    ASSERT_EQ (1, uitest::windowsOnDesktop<ChangelogWindow>().size());

    // What the application's shutdown does.
    ChangelogWindow::deleteAllOpenWindows();
    window = nullptr;

    EXPECT_EQ (0, juce::Desktop::getInstance().getNumComponents());
    const auto stats = unitStats();
    EXPECT_EQ (0u, stats.open_handles) << "the running controller released the device";
    EXPECT_EQ (0u, stats.start_requests);
}

TEST_F (WizardTest, ScreenReadersGetTheShownTextAndTheProgress)
{
    auto p = probe();
    wizard->addToDesktop (0); // components get an accessibility handler once they are on the desktop
    auto* handler = wizard->getAccessibilityHandler();
    ASSERT_NE (nullptr, handler);
    ASSERT_NE (nullptr, handler->getTextInterface());

    auto spoken = [handler]
    {
        auto* text = handler->getTextInterface();
        return text->getText ({ 0, text->getTotalNumCharacters() });
    };

    EXPECT_TRUE (spoken().startsWith (welcomeStart));
    EXPECT_EQ (p.pageText(), handler->getDescription());
    EXPECT_EQ (juce::String ("START"), p.mainButton().getAccessibilityHandler()->getTitle());
    EXPECT_EQ (juce::String ("SHOW CHANGELOG"), p.changelogButton().getAccessibilityHandler()->getTitle());

    p.clickMain();
    EXPECT_TRUE (spoken().startsWith (instructionsStart));
    EXPECT_EQ (juce::String ("NEXT"), p.mainButton().getAccessibilityHandler()->getTitle());

    // A unit that never answers keeps the wizard connecting while the test gives it values.
    simunit_set_silent_after (0);
    p.clickMain();
    ASSERT_TRUE (uitest::runUntil ([&] { return spoken() == "Checking device..."; })) << spoken();

    wizard->setStatusText ("Erasing...");
    EXPECT_EQ (juce::String ("Erasing..."), spoken());
    EXPECT_EQ (juce::String ("Erasing..."), handler->getDescription());

    auto* value = p.progressBar().getAccessibilityHandler()->getValueInterface();
    ASSERT_NE (nullptr, value);

    for (auto fraction : { 0.25, 0.75 })
    {
        wizard->setProgress (fraction);
        EXPECT_TRUE (uitest::runUntil ([&] { return value->getCurrentValue() == fraction; }))
            << "the bar reports " << value->getCurrentValue();
    }
}

TEST_F (WizardTest, TheErrorPageSaysWhyBelowItsOwnTextAndWhereTheLogIs)
{
    // A log that writes nowhere but names its file, which exists.
    struct NamedLog : public UpdateLog
    {
        void addEvent (const juce::String&) override {}
        juce::File getFile() const override { return file; }
        juce::File file;
    };

    const auto folder = juce::File::createTempFile ("logs");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    NamedLog log;
    log.file = folder.getChildFile ("2024-05-07_14-03-27.512.log");
    ASSERT_TRUE (log.file.create().wasOk());
    const auto logLine = "Log: 2024-05-07_14-03-27.512.log in " + folder.getFullPathName();

    using Reason = UpdateFailure::Reason;
    struct Case { Reason reason; const char* version; const char* line; };

    const Case cases[] = {
        { Reason::noUnit,               "",    "Reason: no unit was found." },
        { Reason::severalUnits,         "",    "Reason: more than one unit is connected; connect only the one to update." },
        { Reason::unitInUse,            "",    "Reason: another Tarrowind window is updating this unit." },
        { Reason::noResponse,           "",    "Reason: the unit did not answer." },
        { Reason::unitGone,             "",    "Reason: the unit was disconnected during the update." },
        { Reason::noFirmwareForVersion, "9.7", "Reason: bootloader version 9.7 has no firmware here." },
        { Reason::badImage,             "",    "Reason: the firmware image is damaged." },
    };

    const juce::Rectangle<int> box (50, 150, 500, 205);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        simunit_reset();
        simunit_set_silent_after (0);   // the wizard stays connecting until the test fails the update
        wizard = std::make_unique<MainContentComponent> (sleepRequests, &log);
        wizard->addToDesktop (0);
        auto p = probe();

        p.showPageAnew (Page::connectionProblem);
        const auto ownText = p.pageText();

        p.clickMain();
        ASSERT_EQ ((int) Page::connecting, (int) p.page());
        wizard->showErrorPage ({ c.reason, c.version });

        // The page's own text, unchanged, then the reason and the log, one line each.
        EXPECT_EQ (p.pageText(), ownText + c.line + "\n" + logLine);
        EXPECT_EQ (p.pageText(), wizard->getAccessibilityHandler()->getDescription());

        // Drawn, and all of it inside the text box.
        const auto shown = uitest::render (*wizard);
        wizard->setStatusText ({});
        const auto withoutText = uitest::render (*wizard);
        int outside = 0, inside = 0;

        for (int y = 0; y < shown.getHeight(); ++y)
            for (int x = 0; x < shown.getWidth(); ++x)
                if (shown.getPixelAt (x, y) != withoutText.getPixelAt (x, y))
                    ++(box.contains (x, y) ? inside : outside);

        EXPECT_EQ (outside, 0);
        EXPECT_GT (inside, 0);
        wizard = nullptr;
    }

    // Without a log file the page says nothing of one.
    simunit_reset();
    simunit_set_silent_after (0);
    wizard = std::make_unique<MainContentComponent> (sleepRequests);
    auto p = probe();
    p.clickMain();
    p.clickMain();
    wizard->showErrorPage ({ Reason::noUnit, {} });
    EXPECT_TRUE (p.pageText().endsWith ("\"NEXT\" button.\nReason: no unit was found.")) << p.pageText();

    folder.deleteRecursively();
}

TEST_F (WizardTest, EveryTextItShowsStaysInsideTheTextBox)
{
    // A page's own text (no status), or a status the controller shows (drawn on the
    // connection-problem page, whose box is the connecting page's); and whether the
    // framework's fitted text let it spill out of the box.
    struct Case
    {
        Page page;
        const char* status;
        bool spilledOver;
    };

    const Case cases[] = {
        { Page::welcome,           nullptr,                                 false },
        { Page::instructions,      nullptr,                                 true },
        { Page::connectionProblem, nullptr,                                 true },
        { Page::upToDate,          nullptr,                                 false },
        { Page::connectionProblem, "Connecting...",                         false },
        { Page::connectionProblem, "Device connected",                      false },
        { Page::connectionProblem, "Checking device...",                    false },
        { Page::connectionProblem, "Erasing...",                            false },
        { Page::connectionProblem, "Programming...",                        false },
        { Page::connectionProblem, "There was no response from device",     false },
        { Page::connectionProblem, "Not a valid hex file.",                 false },
        { Page::connectionProblem, "Verification passed successfully",      false },
        { Page::connectionProblem, "CRC: -1.5",                             false },
        { Page::connectionProblem, "CRC: -128.-128",                        false },
    };

    const juce::Rectangle<int> box (50, 150, 500, 205);
    auto p = probe();
    juce::Array<juce::Image> mendedPages;

    // Pixels that differ between the two pictures, outside the box or all over.
    const auto differingPixels = [&box] (const juce::Image& a, const juce::Image& b, bool onlyOutsideTheBox)
    {
        int count = 0;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (! (onlyOutsideTheBox && box.contains (x, y)) && a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    ++count;

        return count;
    };

    for (auto& c : cases)
    {
        p.showPageAnew (c.page);

        if (c.status != nullptr)
            wizard->setStatusText (c.status);

        const auto text = p.pageText();
        SCOPED_TRACE (text);
        const auto shown = uitest::render (*wizard);

        wizard->setStatusText ({});
        const auto withoutText = uitest::render (*wizard);

        // What the wizard drew before it fitted its text.
        auto before = withoutText.createCopy();
        {
            juce::Graphics g (before);
            g.setColour (juce::Colours::white);
            g.setFont (20.0f);
            g.drawFittedText (text, box, juce::Justification::centred, 10);
        }

        EXPECT_EQ (0, differingPixels (shown, withoutText, true)) << "text outside the box";
        EXPECT_GT (differingPixels (shown, withoutText, false), differingPixels (before, withoutText, false) / 2)
            << "too little of the text is drawn";

        if (c.spilledOver)
        {
            EXPECT_GT (differingPixels (before, withoutText, true), 0) << "the framework's fitted text stayed inside";
            mendedPages.add (before);
            mendedPages.add (shown);
        }
        else
        {
            EXPECT_EQ (0, differingPixels (shown, before, false)) << "a text that fits looks different from before";
        }
    }

    // Before and after, side by side, for a reviewer.
    const auto folder = juce::SystemStats::getEnvironmentVariable ("UI_TESTS_SCREENSHOT_DIR", {});

    if (folder.isNotEmpty() && mendedPages.size() == 4)
    {
        juce::Image picture (juce::Image::RGB, 1200, 800, true);
        juce::Graphics g (picture);

        for (int i = 0; i < mendedPages.size(); ++i)
            g.drawImageAt (mendedPages[i], (i % 2) * 600, (i / 2) * 400);

        const auto file = juce::File (folder).getChildFile ("mended-page-texts-before-after.png");
        file.getParentDirectory().createDirectory();
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, out)) << file.getFullPathName();
    }
}

//==============================================================================
// Below its own text, the finished page names the model and release installed, from the
// firmware catalogue; screen readers read it with the page, and the log has it. The unit
// identified in the run puts its own model's notes first in the changelog window.
TEST_F (WizardTest, TheFinishedPageNamesTheModelAndReleaseInstalled)
{
    struct Case { juce::uint8 major, minor; const char* line; const char* model; };

    for (auto& c : { Case { 4, 1, kivInstalled, "Kiv Compressor" },
                     Case { 5, 1, "Orvanelle Compressor: firmware 1.91 installed", "Orvanelle Compressor" } })
    {
        SCOPED_TRACE (c.line);
        RecordingLog log;
        simunit_reset();
        simunit_set_version (c.major, c.minor);
        wizard = std::make_unique<MainContentComponent> (sleepRequests, &log);
        wizard->addToDesktop (0);
        auto p = probe();

        p.clickChangelog();
        ASSERT_NE (nullptr, p.changelogWindow());
        EXPECT_EQ (juce::String ("Kiv Compressor"), p.changelogWindow()->getChangelogComponent().getShownModel())
            << "before a unit is identified, the catalogue's order";
        p.changelogWindow()->closeButtonPressed();

        p.clickMain();
        p.clickMain();
        ASSERT_TRUE (runUntilPage (Page::upToDate));

        const auto expected = juce::String (upToDateText) + "\n" + c.line;
        EXPECT_EQ (expected, p.pageText());
        EXPECT_EQ (expected, wizard->getAccessibilityHandler()->getDescription());
        EXPECT_EQ (juce::StringArray (c.line), log.eventsMentioning (" installed"));

        const auto pageShown = log.snapshot().indexOf ("Page shown: up to date (CLOSE)");
        EXPECT_GE (pageShown, 0);
        EXPECT_EQ (log.snapshot().indexOf (c.line), pageShown - 1) << "the line is logged as the page shows";

        p.clickChangelog();
        ASSERT_NE (nullptr, p.changelogWindow());
        auto& changelog = p.changelogWindow()->getChangelogComponent();
        EXPECT_EQ (juce::String (c.model), changelog.getModels()[0]);
        EXPECT_EQ (juce::String (c.model), changelog.getShownModel());
        EXPECT_EQ (2, changelog.getModels().size()) << "the other model's notes are still offered";
        ChangelogWindow::deleteAllOpenWindows();
        wizard = nullptr;
    }

    // A unit whose update fails after it was identified still puts its model first.
    simunit_reset();
    simunit_set_version (5, 1);
    simunit_effect_command (SIMUNIT_WRONG_CODE, 4);   // an answer nobody asked for, after the erase
    wizard = std::make_unique<MainContentComponent> (sleepRequests);
    auto p = probe();
    p.clickMain();
    p.clickMain();
    ASSERT_TRUE (runUntilPage (Page::connectionProblem));
    p.clickChangelog();
    ASSERT_NE (nullptr, p.changelogWindow());
    EXPECT_EQ (juce::String ("Orvanelle Compressor"), p.changelogWindow()->getChangelogComponent().getShownModel());
}

//==============================================================================
namespace
{
    // The wizard in a window of its own that holds the keyboard focus, as the program's is.
    struct KeyboardTest : public WizardTest
    {
        KeyboardTest()
        {
            wizard->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            wizard->setVisible (true);
        }

        // Brings the window to the front until it has the keyboard focus: the window manager
        // may pass over a request while it deals with a window that was just closed.
        // Through the window's peer, as the window manager activates it: the framework then
        // gives the focus back where it was.
        static bool activate (juce::Component& window)
        {
            return uitest::runUntil ([&window]
            {
                if (auto* peer = window.getPeer())
                    peer->toFront (true);

                return uitest::runUntil ([&window] { return window.hasKeyboardFocus (true); }, 1000);
            });
        }

        bool activate() { return activate (*wizard); }

        void press (const juce::KeyPress& key) { uitest::pressKey (*wizard, key); }

        void click (juce::Component& target) { uitest::clickThrough (*wizard, target); }

        bool focusIsOn (juce::Component& button)
        {
            return uitest::runUntil ([&button] { return button.hasKeyboardFocus (false); });
        }

        // The ring's left edge, half-way down the button, clear of its caption.
        static juce::Point<int> ringPoint (juce::Component& button)
        {
            return button.getPosition() + juce::Point<int> (QuorvellineLookAndFeel::focusRingInset, button.getHeight() / 2);
        }

        bool ringShown (juce::Component& button)
        {
            const auto at = ringPoint (button);
            return uitest::render (*wizard).getPixelAt (at.x, at.y) == juce::Colour (QuorvellineLookAndFeel::focusRingColour);
        }

        const juce::KeyPress returnKey { juce::KeyPress::returnKey };
        const juce::KeyPress spaceKey { juce::KeyPress::spaceKey };
        const juce::KeyPress tabKey { juce::KeyPress::tabKey };
        const juce::KeyPress shiftTabKey { juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0 };
    };

    double luminance (juce::Colour c)
    {
        const auto linear = [] (juce::uint8 level)
        {
            const auto v = level / 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow ((v + 0.055) / 1.055, 2.4);
        };

        return 0.2126 * linear (c.getRed()) + 0.7152 * linear (c.getGreen()) + 0.0722 * linear (c.getBlue());
    }

    double contrast (juce::Colour a, juce::Colour b)
    {
        const auto la = luminance (a), lb = luminance (b);
        return (juce::jmax (la, lb) + 0.05) / (juce::jmin (la, lb) + 0.05);
    }
}

// Return presses the page's button, each page starts with the focus on it (on SHOW
// CHANGELOG while connecting), Tab and Shift+Tab move between the two, Space presses the
// focused one. (The changelog window, which takes the focus, opens last.)
TEST_F (KeyboardTest, ReturnTabAndSpaceWorkEveryPage)
{
    auto p = probe();
    simunit_set_present (0);   // NEXT and RETRY are pressed, not started by a unit plugged in
    ASSERT_TRUE (activate());
    ASSERT_TRUE (focusIsOn (p.mainButton())) << "START has the focus once the window is active";

    press (tabKey);
    EXPECT_TRUE (focusIsOn (p.changelogButton()));
    press (tabKey);
    EXPECT_TRUE (focusIsOn (p.mainButton())) << "Tab goes round the two";
    press (shiftTabKey);
    EXPECT_TRUE (focusIsOn (p.changelogButton()));
    press (shiftTabKey);
    ASSERT_TRUE (focusIsOn (p.mainButton()));

    press (returnKey);
    ASSERT_TRUE (runUntilPage (Page::instructions));
    EXPECT_TRUE (focusIsOn (p.mainButton())) << "NEXT has the focus";

    // No unit: NEXT by Space, then the connecting page, then RETRY.
    press (spaceKey);
    ASSERT_TRUE (runUntilPage (Page::connecting));
    EXPECT_TRUE (focusIsOn (p.changelogButton())) << "no main button while connecting";
    ASSERT_TRUE (runUntilPage (Page::connectionProblem));
    EXPECT_TRUE (focusIsOn (p.mainButton())) << "RETRY has the focus";
    EXPECT_EQ (juce::String ("RETRY"), p.mainButton().getButtonText());

    press (returnKey);
    ASSERT_TRUE (runUntilPage (Page::connecting));
    simunit_set_present (1);
    ASSERT_TRUE (runUntilPage (Page::upToDate));
    EXPECT_TRUE (focusIsOn (p.mainButton())) << "CLOSE has the focus";
    EXPECT_EQ (juce::String ("CLOSE"), p.mainButton().getButtonText());
    EXPECT_EQ (1u, unitStats().start_requests);

    // Modified keys are not presses.
    press (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::ctrlModifier, 0));
    press (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::altModifier, 0));
    uitest::runUntil ([] { return false; }, 200);
    EXPECT_EQ (Page::upToDate, p.page());

    // Space on SHOW CHANGELOG opens the changelog, and the page stays.
    press (tabKey);
    ASSERT_TRUE (focusIsOn (p.changelogButton()));
    press (spaceKey);
    ASSERT_TRUE (uitest::runUntil ([&] { return p.changelogWindow() != nullptr; }));
    EXPECT_EQ (Page::upToDate, p.page());
}

// The ring shows where the focus is once the keyboard is used, and not for the mouse; it
// stands out at least 3:1 against every shade of the button and against what lies around it.
TEST_F (KeyboardTest, TheFocusRingShowsAfterAKeyAndNotAfterAClick)
{
    auto p = probe();
    simunit_set_present (0);   // the instructions page stays until NEXT
    ASSERT_TRUE (activate());
    ASSERT_TRUE (focusIsOn (p.mainButton()));

    press (tabKey);
    ASSERT_TRUE (focusIsOn (p.changelogButton()));
    EXPECT_TRUE (ringShown (p.changelogButton())) << "focused by Tab";
    EXPECT_FALSE (ringShown (p.mainButton()));
    press (shiftTabKey);
    ASSERT_TRUE (focusIsOn (p.mainButton()));
    EXPECT_TRUE (ringShown (p.mainButton())) << "focused by Shift+Tab";
    EXPECT_FALSE (ringShown (p.changelogButton()));

    const auto ring = ringPoint (p.mainButton());
    const auto background = uitest::render (*wizard).getPixelAt (ring.x - QuorvellineLookAndFeel::focusRingInset - 2, ring.y);

    for (auto state : { juce::Button::buttonNormal, juce::Button::buttonOver, juce::Button::buttonDown })
    {
        p.mainButton().setState (state);
        const auto image = uitest::render (*wizard);
        const auto ringColour = image.getPixelAt (ring.x, ring.y);
        const auto buttonColour = image.getPixelAt (ring.x - 1, ring.y);
        EXPECT_GE (contrast (ringColour, buttonColour), 3.0) << "state " << (int) state;
        EXPECT_GE (contrast (ringColour, background), 3.0);
    }

    p.mainButton().setState (juce::Button::buttonNormal);
    uitest::saveScreenshot (uitest::render (*wizard), "focus-ring-start.png");

    // Pressed by the mouse, the next page's button takes the focus without a ring.
    click (p.mainButton());
    ASSERT_TRUE (runUntilPage (Page::instructions));
    ASSERT_TRUE (focusIsOn (p.mainButton()));
    EXPECT_FALSE (ringShown (p.mainButton())) << "after a click";

    press (tabKey);
    ASSERT_TRUE (focusIsOn (p.changelogButton()));
    EXPECT_TRUE (ringShown (p.changelogButton()));
    EXPECT_FALSE (ringShown (p.mainButton()));
    uitest::saveScreenshot (uitest::render (*wizard), "focus-ring-show-changelog.png");

    // Pressed by a key, it does: the connecting page's SHOW CHANGELOG shows it.
    press (shiftTabKey);
    ASSERT_TRUE (focusIsOn (p.mainButton()));
    EXPECT_TRUE (ringShown (p.mainButton()));
    uitest::saveScreenshot (uitest::render (*wizard), "focus-ring-next.png");
    simunit_set_silent_after (0);
    press (returnKey);
    ASSERT_TRUE (runUntilPage (Page::connecting));
    ASSERT_TRUE (focusIsOn (p.changelogButton()));
    EXPECT_TRUE (ringShown (p.changelogButton()));
}

// A page that comes while another program's window has the focus does not take it away;
// its button has the focus once the wizard's window is back, not the button that had it.
TEST_F (KeyboardTest, APageThatCameWhileAnotherWindowHadTheFocusGivesItToItsButtonLater)
{
    auto p = probe();
    simunit_set_present (0);
    ASSERT_TRUE (activate());
    press (returnKey);
    ASSERT_TRUE (runUntilPage (Page::instructions));

    // A window that takes the desktop's focus from the wizard, as another program's does. It
    // comes before the update starts: a unit held back meanwhile could outlast its time-outs
    // on a slow build.
    juce::Component otherProgram;
    otherProgram.setSize (200, 100);
    otherProgram.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    otherProgram.setVisible (true);
    ASSERT_TRUE (uitest::runUntil ([&]
    {
        otherProgram.toFront (true);
        return uitest::runUntil ([&] { return ! wizard->hasKeyboardFocus (true); }, 1000);
    }));

    // The unit plugged in while the user looks at another window: the update starts by
    // itself, and the connecting and the finished page both come while the wizard is in the
    // background.
    simunit_set_present (1);
    ASSERT_TRUE (runUntilPage (Page::upToDate));
    uitest::runUntil ([] { return false; }, 200);
    EXPECT_FALSE (wizard->hasKeyboardFocus (true)) << "the focus was taken from the other window";

    otherProgram.removeFromDesktop();
    ASSERT_TRUE (activate());
    EXPECT_TRUE (focusIsOn (p.mainButton())) << "CLOSE, not SHOW CHANGELOG, has the focus";
    EXPECT_TRUE (ringShown (p.mainButton()));
}
