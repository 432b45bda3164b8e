#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "KeyboardTextButton.h"

#include <vector>

/*  The changelog window's content: every model's release notes, read-only, one model at a
    time, chosen by a row of buttons above the text; and a Close button.
*/
class ChangelogComponent : public juce::Component
{
public:
    /** The notes of firstModel (a model's name in the firmware catalogue) come first and are
        shown; without it, or for a name the catalogue does not know, the catalogue's order holds. */
    explicit ChangelogComponent (const juce::String& firstModel = {});
    ~ChangelogComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The models in the order they are offered, and the one whose notes are shown. */
    juce::StringArray getModels() const;
    juce::String getShownModel() const;

    /** Shows the notes of the model at that place in the order. */
    void showModel (int index);

private:
    struct ModelNotes
    {
        juce::String model, notes;
        std::unique_ptr<KeyboardTextButton> button;
    };

    KeyboardTextButton closeChangelogButton;
    std::vector<ModelNotes> models;
    int shownModel = -1;
    juce::TextEditor changelogEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
