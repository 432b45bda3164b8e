#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  The changelog window's content: the Kiv Compressor's changelog, read-only, and a
    Close button.
*/
class ChangelogComponent : public juce::Component
{
public:
    ChangelogComponent();
    ~ChangelogComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::TextButton closeChangelogButton;
    juce::String changelogText;
    juce::TextEditor changelogEditor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChangelogComponent)
};
