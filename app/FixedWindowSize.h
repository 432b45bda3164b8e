#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace FixedWindowSize
{
    /** Tells the window manager that a window which is not resizable has a fixed size.

        On X11, JUCE 7.0.5 sets a non-resizable window's minimum and maximum size hints and
        then overwrites them with its position and size in the same call, so the window
        manager lets the user resize the window anyway. Call this after each change of the
        window's bounds: the hints are written a moment later, once JUCE's own connection to
        the display has sent its requests, so they are not overwritten. Elsewhere the native
        window style already prevents resizing, and this does nothing.
    */
    void applyToNativeWindow (juce::Component& window);
}
