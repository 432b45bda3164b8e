#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "ChangelogComponent.h"

/*  An always-on-top window with every model's changelog. It owns itself: whoever opens it
    keeps only a SafePointer, and it deletes itself when closed.
*/
class ChangelogWindow : public juce::DocumentWindow
{
public:
    /** firstModel: the model whose notes come first and are shown (the connected unit's);
        empty for the firmware catalogue's order. */
    explicit ChangelogWindow (const juce::String& firstModel = {});
    ~ChangelogWindow() override;

    /** Escape without Shift, Ctrl or Alt closes the window; every other key is passed on,
        to the content first if nothing in the window has the focus. */
    bool keyPressed (const juce::KeyPress& key) override;
    void closeButtonPressed() override;

    // Each change of bounds rewrites the native size hints; they are put right again after it.
    void moved() override;
    void resized() override;

    ChangelogComponent& getChangelogComponent() noexcept { return changelogComponent; }

    /** Deletes every changelog window still open; the application does this when it shuts down. */
    static void deleteAllOpenWindows();

private:
    ChangelogComponent changelogComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogWindow)
};
