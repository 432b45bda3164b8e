#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  What the program's top-level windows with a native title bar need from the desktop
    beyond what JUCE gives them.
*/
namespace NativeWindow
{
    /** Tells the window manager that a window which is not resizable has a fixed size.

        On X11, JUCE 7.0.5 sets a non-resizable window's minimum and maximum size hints and
        then overwrites them with its position and size in the same call, so the window
        manager lets the user resize the window anyway. Call this after each change of the
        window's bounds: the hints are written a moment later, once JUCE's own connection to
        the display has sent its requests, so they are not overwritten. Elsewhere the native
        window style already prevents resizing, and this does nothing.
    */
    void keepFixedSize (juce::Component& window);

    /** Gives the window the program's icon picture. With a native title bar the icon belongs
        to the desktop window, so this is done once the window is on the desktop. On Windows
        the icon comes from the executable's resources, and this does nothing.
    */
    void showProgramIcon (juce::Component& window);

    /** For a window's keyPressed: a key that reaches the window itself while nothing in it has
        the focus (the window manager activated it without the framework handing the focus
        on, as happens on X11 when another window closes) gives the focus to the window's
        content, which puts it on its first button, and then acts there. Returns whether the
        key was used; false, and nothing done, while something has the focus.
    */
    bool passKeyToContent (juce::ResizableWindow& window, const juce::KeyPress& key);
}
