#include "KeyboardTextButton.h"

bool KeyboardTextButton::keyPressed (const juce::KeyPress& key)
{
    const auto isPress = key == juce::KeyPress (juce::KeyPress::spaceKey) || key == juce::KeyPress (juce::KeyPress::returnKey);

    if (! isPress || ! isEnabled())
        return juce::TextButton::keyPressed (key);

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
