/*
 * Lets a UI test act as the user and look at the result: it draws a component off screen, compares
 * colours, feeds key and mouse events to a window's peer, and finds the windows now open. Input
 * goes in at the peer, so JUCE's own focus and hit-testing decide which component gets it. A test
 * then waits with runUntil for effects that come through the message loop. Nothing here keeps
 * state between calls.
 */
#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "../common/MessageLoop.h"

#include <functional>

namespace uitest
{
    using testsupport::runUntil;

    inline juce::Image render (juce::Component& component)
    {
        /* At scale 1 and clipped to the bounds, a pixel's x and y in the picture are the
           component's own coordinates. */
        return component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    }

    /** Colours compared channel by channel, with room for rounding in the renderer. */
    inline ::testing::AssertionResult coloursMatch (juce::Colour expected, juce::Colour actual, int tolerance = 1)
    {
        /* The limit is inclusive: with tolerance 1, levels 51 and 52 match, 51 and 53 do not. */
        const auto near = [tolerance] (int a, int b) { return std::abs (a - b) <= tolerance; };

        if (near (expected.getAlpha(), actual.getAlpha()) && near (expected.getRed(), actual.getRed())
             && near (expected.getGreen(), actual.getGreen()) && near (expected.getBlue(), actual.getBlue()))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "expected " << expected.toDisplayString (true)
                                             << ", got " << actual.toDisplayString (true);
    }

    /** Writes a picture for a reviewer into UI_TESTS_SCREENSHOT_DIR, when it is set. */
    inline void saveScreenshot (const juce::Image& picture, const juce::String& name)
    {
        const auto folder = juce::SystemStats::getEnvironmentVariable ("UI_TESTS_SCREENSHOT_DIR", {});

        if (folder.isEmpty())
            return;

        const auto file = juce::File (folder).getChildFile (name);
        file.getParentDirectory().createDirectory();
        /* FileOutputStream appends to an existing file, so an older picture has to go first. */
        file.deleteFile();
        juce::FileOutputStream out (file);
        EXPECT_TRUE (out.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, out)) << file.getFullPathName();
    }

    /** A key as the system delivers it to a window. */
    inline void pressKey (juce::Component& window, const juce::KeyPress& key)
    {
        auto* peer = window.getPeer();
        /* Without a peer this leaves only the helper: the failure is recorded, but the calling
           test goes on. */
        ASSERT_NE (nullptr, peer);
        peer->handleKeyPress (key);
    }

    /** A click as the mouse makes it, through the target's window. */
    inline void clickThrough (juce::Component& window, juce::Component& target)
    {
        auto* peer = window.getPeer();
        ASSERT_NE (nullptr, peer);
        const auto where = window.getLocalPoint (&target, target.getLocalBounds().getCentre()).toFloat();
        const auto now = juce::Time::currentTimeMillis();
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, where,
                                juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, now);
        /* No button held means release. The 50 ms are only in the time stamp; nothing waits. */
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, where, {},
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, now + 50);
    }

    template <typename WindowType>
    juce::Array<WindowType*> windowsOnDesktop()
    {
        /* The pointers are borrowed and dangle once a window is deleted, so list again after
           closing one. */
        juce::Array<WindowType*> found;
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* window = dynamic_cast<WindowType*> (desktop.getComponent (i)))
                found.add (window);

        return found;
    }
}
