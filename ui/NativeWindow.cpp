/*
 * Fills gaps between the framework and the desktop for top-level windows: a size the window
 * manager respects, the program icon, and keys that arrive while nothing has the focus. The
 * functions keep no state and work on the window's native peer, so without a peer they change
 * nothing. On Linux the size hints are written later, through a separate X connection.
 */
#include "NativeWindow.h"

#include <BinaryData.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
 #undef KeyPress   // an X11 event type's name, which would hide juce::KeyPress
#endif

namespace NativeWindow
{
   #if JUCE_LINUX
    static void writeFixedSizeHints (juce::Component& window)
    {
        auto* peer = window.getPeer();

        if (peer == nullptr)
            return;

        // A connection of its own, closed again below; closing it also sends the request that is
        // still buffered.
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return;

        const auto handle = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
        const auto bounds = peer->getBounds();

        if (auto* hints = XAllocSizeHints())
        {
            hints->flags = PMinSize | PMaxSize | USPosition | USSize;
            hints->x = bounds.getX();
            hints->y = bounds.getY();
            // Equal minimum and maximum are what fix the size: a window 600 wide gets 600 for
            // both.
            hints->width = hints->min_width = hints->max_width = bounds.getWidth();
            hints->height = hints->min_height = hints->max_height = bounds.getHeight();
            XSetWMNormalHints (display, handle, hints);
            XFree (hints);
        }

        XCloseDisplay (display);
    }
   #endif

    void keepFixedSize (juce::Component& window)
    {
       #if JUCE_LINUX
        constexpr int delayMs = 100;

        // The window may be closed during the delay; the SafePointer then reads null and nothing
        // is written.
        juce::Timer::callAfterDelay (delayMs, [safeWindow = juce::Component::SafePointer<juce::Component> (&window)]
        {
            if (safeWindow != nullptr)
                writeFixedSizeHints (*safeWindow);
        });
       #else
        juce::ignoreUnused (window);
       #endif
    }

    bool passKeyToContent (juce::ResizableWindow& window, const juce::KeyPress& key)
    {
        auto* content = window.getContentComponent();
        auto* peer = window.getPeer();

        if (juce::Component::getCurrentlyFocusedComponent() != nullptr || content == nullptr || peer == nullptr)
            return false;

        content->grabKeyboardFocus();

        // Handed on once: with the focus still nowhere, the key goes no further.
        if (juce::Component::getCurrentlyFocusedComponent() == nullptr)
            return false;

        // Sent through the peer again, so that it now reaches the newly focused component.
        return peer->handleKeyPress (key);
    }

    void showProgramIcon (juce::Component& window)
    {
       #if JUCE_LINUX || JUCE_BSD
        if (auto* peer = window.getPeer())
            peer->setIcon (juce::ImageCache::getFromMemory (BinaryData::icon_png, BinaryData::icon_pngSize));
       #else
        juce::ignoreUnused (window);
       #endif
    }
}
