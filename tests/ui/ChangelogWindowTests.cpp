#include "ChangelogWindow.h"
#include "QuorvellineLookAndFeel.h"
#include "UiTestHelpers.h"

#include <BinaryData.h>

using uitest::coloursMatch;

namespace
{
    struct ChangelogWindowTest : public ::testing::Test
    {
        ChangelogWindowTest()
        {
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
            window = new ChangelogWindow();
            window->centreWithSize (500, 350);
            window->setVisible (true);
        }

        ~ChangelogWindowTest() override
        {
            ChangelogWindow::deleteAllOpenWindows();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        template <typename ChildType>
        ChildType* findChild()
        {
            for (auto* child : window->getContentComponent()->getChildren())
                if (auto* found = dynamic_cast<ChildType*> (child))
                    return found;

            return nullptr;
        }

        QuorvellineLookAndFeel lookAndFeel;
        juce::Component::SafePointer<ChangelogWindow> window;
    };
}

TEST_F (ChangelogWindowTest, ShowsTheKivChangelogReadOnlyWithoutACaret)
{
    EXPECT_EQ (juce::String ("Changelog"), window->getName());
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    EXPECT_FALSE (window->isResizable());
    EXPECT_TRUE (window->isAlwaysOnTop());

    auto* editor = findChild<juce::TextEditor>();
    ASSERT_NE (nullptr, editor);
    EXPECT_EQ (juce::Rectangle<int> (10, 10, 480, 270), editor->getBounds());
    EXPECT_TRUE (editor->isReadOnly());
    EXPECT_FALSE (editor->isCaretVisible());

    // The editor keeps line breaks as plain newlines.
    const auto changelog = juce::String::fromUTF8 (BinaryData::QV_KivC_changelog_txt, BinaryData::QV_KivC_changelog_txtSize)
                               .replace ("\r\n", "\n");
    EXPECT_EQ (changelog, editor->getText());

    editor->keyPressed (juce::KeyPress ('x', {}, 'x'));
    editor->keyPressed (juce::KeyPress (juce::KeyPress::deleteKey));
    EXPECT_EQ (changelog, editor->getText()) << "typing changed the text";
}

TEST_F (ChangelogWindowTest, LooksDarkWithAFlatCloseButton)
{
    auto* close = findChild<juce::TextButton>();
    ASSERT_NE (nullptr, close);
    EXPECT_EQ (juce::String ("Close"), close->getButtonText());
    EXPECT_EQ (juce::Rectangle<int> (170, 300, 150, 30), close->getBounds());

    const auto image = uitest::render (*window);
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff36383d), image.getPixelAt (4, 4), 0)) << "window background";
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff36383d), image.getPixelAt (100, 320), 0));
    EXPECT_TRUE (coloursMatch (juce::Colour (0xff333333), image.getPixelAt (171, 301), 0)) << "Close button";
    EXPECT_TRUE (coloursMatch (juce::Colours::white, image.getPixelAt (480, 270), 0)) << "editor keeps its own colours";
}

TEST_F (ChangelogWindowTest, EscapeClosesItOnlyWithoutShiftCtrlOrAlt)
{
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
        EXPECT_EQ (closes, window->keyPressed (key)) << key.getTextDescription();
        EXPECT_EQ (closes, window == nullptr) << key.getTextDescription();
    }
}

TEST_F (ChangelogWindowTest, CloseButtonClosesTheWindow)
{
    auto* close = findChild<juce::TextButton>();
    ASSERT_NE (nullptr, close);

    close->triggerClick();
    EXPECT_TRUE (uitest::runUntil ([this] { return window == nullptr; }));
}
