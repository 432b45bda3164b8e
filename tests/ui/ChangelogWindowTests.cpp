/*
 * Opens a real changelog window and checks its layout and colours, the ways to close it, and
 * switching between the two models' notes by mouse and keyboard. The fixture builds one window per
 * test under the default look and feel, and its helpers find children by type and name. Expected
 * notes come from FirmwareImages or BinaryData with their line breaks normalised, and are compared
 * with the editor's text. Closing deletes the window, so the tests hold it by a pointer that turns
 * null, and wait with uitest::runUntil for effects that arrive later.
 */
#include "ChangelogWindow.h"
#include "FirmwareImages.h"
#include "QuorvellineLookAndFeel.h"
#include "UiTestHelpers.h"

#include <BinaryData.h>

using uitest::coloursMatch;

namespace
{
    struct ChangelogWindowTest : public ::testing::Test
    {
        // The look and feel is installed before the window is built, so its components find their
        // colours and fonts there from the start. The positions in the tests assume the size of
        // 500 by 350 set here.
        ChangelogWindowTest()
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            window = new ChangelogWindow();
            window->centreWithSize (500, 350);
            window->setVisible (true);
        }

        ~ChangelogWindowTest() override
        {
            // The window goes while the look and feel is still installed; the member itself is
            // destroyed only after this body. The call is static and does not go through the
            // pointer, which is null in a test that has closed its window.
            ChangelogWindow::deleteAllOpenWindows();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        // Returns the first direct child of the content component with this type, or null. An
        // empty name matches by type alone, as for the editor; the buttons are told apart by name.
        // Deeper children are not searched, and the window must still be open, since the pointer
        // is not checked.
        template <typename ChildType>
        ChildType* findChild (const juce::String& name = {})
        {
            for (auto* child : window->getContentComponent()->getChildren())
                if (auto* found = dynamic_cast<ChildType*> (child))
                    if (name.isEmpty() || found->getName() == name)
                        return found;

            return nullptr;
        }

        juce::String shownText()
        {
            // A missing editor gives an empty string, so a wait that polls this text runs out
            // instead of crashing.
            auto* editor = findChild<juce::TextEditor>();
            return editor != nullptr ? editor->getText() : juce::String();
        }

        // The model's notes as the editor shows them: line breaks as plain newlines.
        static juce::String notesOf (juce::uint8 major)
        {
            // The tests pass 4 for the Kiv notes and 5 for the Orvanelle ones. The size is handed
            // over explicitly, so the data needs no terminating zero.
            const auto firmware = FirmwareImages::forBootloaderVersion (major, 1);
            return juce::String::fromUTF8 (firmware.releaseNotes, (int) firmware.releaseNotesSize).replace ("\r\n", "\n");
        }

        void press (const juce::KeyPress& key) { uitest::pressKey (*window, key); }

        void click (juce::Component& target) { uitest::clickThrough (*window, target); }

        static bool focusIsOn (juce::Component& c)
        {
            // Focus may arrive later than the call that moves it, so the check is repeated. The
            // false leaves children out: the component itself must have the focus.
            return uitest::runUntil ([&c] { return c.hasKeyboardFocus (false); });
        }

        QuorvellineLookAndFeel lookAndFeel;
        // Does not own the window. It turns null when the window is deleted, which is how the
        // tests see that it has closed.
        juce::Component::SafePointer<ChangelogWindow> window;
    };
}

TEST_F (ChangelogWindowTest, ShowsTheKivChangelogFirstReadOnlyWithoutACaret)
{
    EXPECT_EQ (juce::String ("Changelog"), window->getName());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_TRUE (window->isAlwaysOnTop());

    auto* editor = findChild<juce::TextEditor>();
    ASSERT_NE (nullptr, editor);
    // The text spans x 10 to 490 and y 42 to 280: 10 pixels of margin at either side, and 20 down
    // to the Close button at y 300.
    EXPECT_EQ (juce::Rectangle<int> (10, 42, 480, 238), editor->getBounds()) << "below the models' buttons";
    EXPECT_TRUE (editor->isReadOnly());
    EXPECT_FALSE (editor->isCaretVisible());

    // The editor keeps line breaks as plain newlines.
    const auto changelog = juce::String::fromUTF8 (BinaryData::QV_KivC_changelog_txt, BinaryData::QV_KivC_changelog_txtSize)
                               .replace ("\r\n", "\n");
    EXPECT_EQ (changelog, editor->getText());
    EXPECT_EQ (juce::StringArray ("Kiv Compressor", "Orvanelle Compressor"), window->getChangelogComponent().getModels());

    // The keys go straight to the editor, so no keyboard focus is needed. One would insert and one
    // would delete; a read-only editor must refuse both.
    editor->keyPressed (juce::KeyPress ('x', {}, 'x'));
    editor->keyPressed (juce::KeyPress (juce::KeyPress::deleteKey));
    EXPECT_EQ (changelog, editor->getText()) << "typing changed the text";
}

TEST_F (ChangelogWindowTest, LooksDarkWithAFlatCloseButton)
{
    auto* close = findChild<juce::TextButton> ("Close");
    ASSERT_NE (nullptr, close);
    EXPECT_EQ (juce::String ("Close"), close->getButtonText());
    EXPECT_EQ (juce::Rectangle<int> (170, 300, 150, 30), close->getBounds());

    // The samples avoid text: (4, 4) lies in the margin, (100, 320) left of Close, (171, 301) one
    // pixel inside the corner of Close, and (480, 270) 10 pixels in from the editor's right and
    // bottom edges.
    const auto image = uitest::render (*window);
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff36383d), image.getPixelAt (4, 4), 0)) << "window background";
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff36383d), image.getPixelAt (100, 320), 0));
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff333333), image.getPixelAt (171, 301), 0)) << "Close button";
    EXPECT_TRUE (coloursMatch (juce::Colours::white, image.getPixelAt (480, 270), 0)) << "editor keeps its own colours";
}

TEST_F (ChangelogWindowTest, EscapeClosesItOnlyWithoutShiftCtrlOrAlt)
{
    // The key that closes must stay last, because the loop needs a live window at the start of
    // each round.
    const std::pair<juce::KeyPress, bool> keys[] = {
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0), false },
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::ctrlModifier, 0),  false },
        { juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys::altModifier, 0),   false },
        { juce::KeyPress ('q', {}, 'q'),                                                    false },
        { juce::KeyPress (juce::KeyPress::escapeKey),                                       true },
    };

    for (auto& [key, closes] : keys)
    {
        ASSERT_NE (nullptr, window.getComponent());
        // The return value says whether the key was used. Closing happens within the call, so the
        // pointer is checked at once, without waiting.
        EXPECT_EQ (closes, window->keyPressed (key)) << key.getTextDescription();
        EXPECT_EQ (closes, window == nullptr) << key.getTextDescription();
    }
}

TEST_F (ChangelogWindowTest, CloseButtonClosesTheWindow)
{
    auto* close = findChild<juce::TextButton> ("Close");
    ASSERT_NE (nullptr, close);

    // triggerClick only posts the click, so messages have to run before the window can go.
    close->triggerClick();
    EXPECT_TRUE (uitest::runUntil ([this] { return window == nullptr; }));
}

// Both models' notes, one click or one key apart; the window opens on the model it is given
// first (the identified unit's), and Tab reaches every button, Close included.
TEST_F (ChangelogWindowTest, OffersBothModelsNotesByMouseAndKeyboard)
{
    // These pointers are valid only while this first window lives.
    auto* kiv = findChild<juce::TextButton> ("Kiv Compressor");
    auto* orvanelle = findChild<juce::TextButton> ("Orvanelle Compressor");
    auto* close = findChild<juce::TextButton> ("Close");
    auto* editor = findChild<juce::TextEditor>();
    ASSERT_TRUE (kiv != nullptr && orvanelle != nullptr && close != nullptr && editor != nullptr);
    EXPECT_EQ (kiv->getRight(), orvanelle->getX()) << "side by side, like tabs";
    // If both notes were equal, the waits below would succeed without any switch.
    EXPECT_NE (notesOf (4), notesOf (5));

    uitest::saveScreenshot (uitest::render (*window), "changelog-kiv.png");

    click (*orvanelle);
    EXPECT_TRUE (uitest::runUntil ([&] { return shownText() == notesOf (5); })) << "by mouse";
    EXPECT_TRUE (orvanelle->getToggleState());
    EXPECT_FALSE (kiv->getToggleState());
    uitest::saveScreenshot (uitest::render (*window), "changelog-orvanelle.png");
    click (*kiv);
    EXPECT_TRUE (uitest::runUntil ([&] { return shownText() == notesOf (4); }));

    // The keyboard: from the text, Tab goes to Close, then to the models' buttons, where Space
    // or Return shows that model's notes.
    window->toFront (true);
    // Starting from a known component fixes the Tab order that follows: text, Close, Kiv,
    // Orvanelle.
    editor->grabKeyboardFocus();
    ASSERT_TRUE (focusIsOn (*editor));
    // Samples one pixel on the left side of the ring, halfway down the button. The point is
    // converted to window coordinates because the whole window is rendered.
    const auto ringShownOn = [this] (juce::Component& button)
    {
        const auto at = window->getLocalPoint (&button, juce::Point<int> (QuorvellineLookAndFeel::focusRingInset, button.getHeight() / 2));
        return uitest::render (*window).getPixelAt (at.x, at.y) == juce::Colour (QuorvellineLookAndFeel::focusRingColour);
    };

    press (juce::KeyPress (juce::KeyPress::tabKey));
    EXPECT_TRUE (focusIsOn (*close));
    EXPECT_TRUE (ringShownOn (*close));
    uitest::saveScreenshot (uitest::render (*window), "focus-ring-close.png");
    press (juce::KeyPress (juce::KeyPress::tabKey));
    EXPECT_TRUE (focusIsOn (*kiv));
    EXPECT_TRUE (ringShownOn (*kiv));
    EXPECT_FALSE (ringShownOn (*close));
    uitest::saveScreenshot (uitest::render (*window), "focus-ring-model.png");
    press (juce::KeyPress (juce::KeyPress::tabKey));
    // This has to stop the test on failure: Space acts on whatever has the focus, and on Close it
    // would delete the window under the pointers used below.
    ASSERT_TRUE (focusIsOn (*orvanelle));
    press (juce::KeyPress (juce::KeyPress::spaceKey));
    EXPECT_TRUE (uitest::runUntil ([&] { return shownText() == notesOf (5); })) << "by Space";
    // Going back to Kiv while the Orvanelle notes are shown means that Return has a visible change
    // to make.
    press (juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0));
    ASSERT_TRUE (focusIsOn (*kiv));
    press (juce::KeyPress (juce::KeyPress::returnKey));
    EXPECT_TRUE (uitest::runUntil ([&] { return shownText() == notesOf (4); })) << "by Return";

    // A key that comes while nothing in the window has the focus still works: Tab puts it on
    // the text, then moves on to Close.
    juce::Component::unfocusAllComponents();
    ASSERT_EQ (nullptr, juce::Component::getCurrentlyFocusedComponent());
    press (juce::KeyPress (juce::KeyPress::tabKey));
    ASSERT_TRUE (focusIsOn (*close));

    // Close by the keyboard.
    press (juce::KeyPress (juce::KeyPress::spaceKey));
    EXPECT_TRUE (uitest::runUntil ([this] { return window == nullptr; }));

    // Opened for an Orvanelle unit: its notes first, and shown.
    window = new ChangelogWindow ("Orvanelle Compressor");
    // The same pointer now holds the second window, so the fixture's destructor covers it as well.
    window->centreWithSize (500, 350);
    window->setVisible (true);
    EXPECT_EQ (juce::StringArray ("Orvanelle Compressor", "Kiv Compressor"), window->getChangelogComponent().getModels());
    // No waiting here: the notes must be in place as soon as the window is built.
    EXPECT_EQ (notesOf (5), shownText());
    // The buttons are looked up again, since the earlier pointers refer to the deleted window.
    ASSERT_NE (nullptr, findChild<juce::TextButton> ("Orvanelle Compressor"));
    EXPECT_LT (findChild<juce::TextButton> ("Orvanelle Compressor")->getX(), findChild<juce::TextButton> ("Kiv Compressor")->getX());
}
