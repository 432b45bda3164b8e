#include "ChangelogComponent.h"

#include <BinaryData.h>

ChangelogComponent::ChangelogComponent()
    : closeChangelogButton ("Close")
{
    addAndMakeVisible (closeChangelogButton);

    closeChangelogButton.onClick = [this]
    {
        // Closes whichever window shows this component, as its title-bar button would.
        if (auto* peer = getPeer())
            peer->getComponent().userTriedToCloseWindow();
    };

    juce::MemoryInputStream changelogStream (BinaryData::QV_KivC_changelog_txt,
                                             (size_t) BinaryData::QV_KivC_changelog_txtSize, true);
    changelogText = changelogStream.readEntireStreamAsString();

    changelogEditor.setMultiLine (true);
    changelogEditor.setReadOnly (true);
    changelogEditor.setCaretVisible (false);
    changelogEditor.setText (changelogText);
    changelogEditor.applyFontToAllText (juce::Font (15.0f));

    addAndMakeVisible (changelogEditor);

    setSize (100, 100);
}

ChangelogComponent::~ChangelogComponent() = default;

void ChangelogComponent::paint (juce::Graphics&)
{
    // The window's background colour shows around the children.
}

void ChangelogComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    changelogEditor.setBounds (10, 10, w - 20, h - 80);
    closeChangelogButton.setBounds (w / 2 - 80, h - 50, 150, 30);
}
