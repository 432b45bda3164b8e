#include "ChangelogWindow.h"

#include "NativeWindow.h"

ChangelogWindow::ChangelogWindow (const juce::String& firstModel)
    : DocumentWindow ("Changelog", juce::Colour (0xff36383d), DocumentWindow::closeButton, true),
      changelogComponent (firstModel)
{
    // The window hands the focus to its content, where Tab moves it; Escape still reaches the window.
    setWantsKeyboardFocus (false);

    setUsingNativeTitleBar (true);
    setResizable (false, false);
    setContentNonOwned (&changelogComponent, true);
    setAlwaysOnTop (true);

    // Set last: the desktop window is made again when it goes on top.
    NativeWindow::showProgramIcon (*this);
}

ChangelogWindow::~ChangelogWindow()
{
    // The content is a member: detach it before it is destroyed.
    clearContentComponent();
}

bool ChangelogWindow::keyPressed (const juce::KeyPress& key)
{
    const auto modifiers = key.getModifiers();

    if (key.getKeyCode() == juce::KeyPress::escapeKey
         && ! (modifiers.isShiftDown() || modifiers.isCtrlDown() || modifiers.isAltDown()))
    {
        delete this;
        return true;
    }

    return NativeWindow::passKeyToContent (*this, key);
}

void ChangelogWindow::closeButtonPressed()
{
    delete this;
}

void ChangelogWindow::moved()
{
    DocumentWindow::moved();
    NativeWindow::keepFixedSize (*this);
}

void ChangelogWindow::resized()
{
    DocumentWindow::resized();
    NativeWindow::keepFixedSize (*this);
}

void ChangelogWindow::deleteAllOpenWindows()
{
    auto& desktop = juce::Desktop::getInstance();

    for (auto i = desktop.getNumComponents(); --i >= 0;)
        if (auto* window = dynamic_cast<ChangelogWindow*> (desktop.getComponent (i)))
            delete window;
}
