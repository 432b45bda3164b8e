#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  A text button that works from the keyboard as well as by the mouse: Return and Space,
    without a modifier, press it while it has the focus.

    It shows the look and feel's focus ring while it has the focus, but only while the user
    works with the keyboard: from a Tab, or a key that pressed one of these buttons, until
    the next click on one of them. A mouse user sees the buttons as they always were.
*/
class KeyboardTextButton : public juce::TextButton
{
public:
    using juce::TextButton::TextButton;

    bool keyPressed (const juce::KeyPress& key) override;
    void focusGained (FocusChangeType cause) override;
    void mouseDown (const juce::MouseEvent& e) override;

    /** Whether the focus is shown: true after a key, false after a click. One for the whole
        program, as the system's own focus cues are. */
    static bool isKeyboardInUse() noexcept { return keyboardInUse; }

private:
    void setKeyboardInUse (bool inUse);

    inline static bool keyboardInUse = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyboardTextButton)
};
