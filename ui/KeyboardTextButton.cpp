#include "KeyboardTextButton.h"

bool KeyboardTextButton::keyPressed (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();

    if (code != juce::KeyPress::spaceKey && code != juce::KeyPress::returnKey)
        return juce::TextButton::keyPressed (key);

    // With Ctrl, Alt, Shift or Command it is some other shortcut: passed on, never a press.
    if (key.getModifiers().isAnyModifierKeyDown() || ! isEnabled())
        return false;

    setKeyboardInUse (true);
    triggerClick();
    return true;
}
void KeyboardTextButton::focusGained (FocusChangeType cause)
{
    // Focus given by the program (a new page, the window active again) keeps the cues as they were.
    if (cause == focusChangedByTabKey)
        keyboardInUse = true;
    else if (cause == focusChangedByMouseClick)
        keyboardInUse = false;

    setKeyboardInUse (keyboardInUse);
    juce::TextButton::focusGained (cause);
}

void KeyboardTextButton::mouseDown (const juce::MouseEvent& e)
{
    setKeyboardInUse (false);
    juce::TextButton::mouseDown (e);
}

void KeyboardTextButton::setKeyboardInUse (bool inUse)
{
    keyboardInUse = inUse;

    // The look and feel draws the ring on a focused button that has a focus outline.
    if (hasFocusOutline() != inUse)
    {
        setHasFocusOutline (inUse);
        repaint();
    }
}
