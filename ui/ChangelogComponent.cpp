/*
 * Turns the firmware catalogue into a list of models with their notes and shows one of them at a
 * time. The constructor settles the order of the list first and only then makes the buttons, since
 * each button's handler keeps its index into that list. Clicks and the initial display both go
 * through showModel, which keeps the index, the pressed button and the text in step.
 */
#include "ChangelogComponent.h"

#include "FirmwareImages.h"

ChangelogComponent::ChangelogComponent (const juce::String& firstModel)
    : closeChangelogButton ("Close")
{
    addAndMakeVisible (closeChangelogButton);

    // The window may delete itself during this call, and this component with it, so nothing may
    // touch members afterwards.
    closeChangelogButton.onClick = [this]
    {
        // Closes whichever window shows this component, as its title-bar button would.
        if (auto* peer = getPeer())
            peer->getComponent().userTriedToCloseWindow();
    };

    for (const auto& entry : FirmwareImages::all())
    {
        const auto& firmware = entry.firmware;
        juce::MemoryInputStream notesStream (firmware.releaseNotes, firmware.releaseNotesSize, true);
        ModelNotes model { juce::String::fromUTF8 (firmware.model), notesStream.readEntireStreamAsString(), nullptr };

        // With a catalogue of A, B, C and firstModel B, the order becomes B, A, C.
        if (model.model == firstModel)
            models.insert (models.begin(), std::move (model));
        else
            models.push_back (std::move (model));
    }

    // One button per model, side by side like tabs; the one shown stays pressed.
    constexpr int modelRadioGroup = 1;

    for (size_t i = 0; i < models.size(); ++i)
    {
        auto& button = models[i].button;
        button = std::make_unique<KeyboardTextButton> (models[i].model);
        button->setRadioGroupId (modelRadioGroup);
        button->setClickingTogglesState (true);
        button->setConnectedEdges ((i > 0 ? juce::Button::ConnectedOnLeft : 0)
                                   | (i + 1 < models.size() ? juce::Button::ConnectedOnRight : 0));
        button->onClick = [this, i] { showModel ((int) i); };
        addAndMakeVisible (*button);
    }

    changelogEditor.setMultiLine (true);
    changelogEditor.setReadOnly (true);
    changelogEditor.setCaretVisible (false);
    addAndMakeVisible (changelogEditor);

    // Tab goes from the text to Close, then to the models' buttons.
    changelogEditor.setExplicitFocusOrder (1);
    closeChangelogButton.setExplicitFocusOrder (2);

    for (size_t i = 0; i < models.size(); ++i)
        models[i].button->setExplicitFocusOrder (3 + (int) i);

    // With an empty catalogue this does nothing: shownModel stays -1 and getShownModel returns an
    // empty string.
    showModel (0);
    setSize (100, 100);
}

ChangelogComponent::~ChangelogComponent() = default;

juce::StringArray ChangelogComponent::getModels() const
{
    juce::StringArray names;

    for (const auto& model : models)
        names.add (model.model);

    return names;
}

juce::String ChangelogComponent::getShownModel() const
{
    return juce::isPositiveAndBelow (shownModel, (int) models.size()) ? models[(size_t) shownModel].model : juce::String();
}

void ChangelogComponent::showModel (int index)
{
    if (! juce::isPositiveAndBelow (index, (int) models.size()) || index == shownModel)
        return;

    shownModel = index;
    // The radio group releases the other buttons; without a notification, onClick does not call
    // back into here.
    models[(size_t) index].button->setToggleState (true, juce::dontSendNotification);
    changelogEditor.setText (models[(size_t) index].notes, false);
    changelogEditor.applyFontToAllText (juce::Font (15.0f));
    // Starts the new notes at their first line, wherever the caret stood in the previous ones.
    changelogEditor.moveCaretToTop (false);
}

void ChangelogComponent::paint (juce::Graphics&)
{
    // The window's background colour shows around the children.
}

void ChangelogComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    constexpr int modelButtonHeight = 26, gap = 6;

    // At least 1, so that an empty list does not divide by zero. The division rounds down: a width
    // of 520 with three models gives buttons of 166 at 10, 176 and 342, ending 2 pixels short of
    // the text's right edge.
    const auto count = juce::jmax (1, (int) models.size());
    const auto buttonWidth = (w - 20) / count;

    for (size_t i = 0; i < models.size(); ++i)
        models[i].button->setBounds (10 + (int) i * buttonWidth, 10, buttonWidth, modelButtonHeight);

    const auto editorTop = 10 + modelButtonHeight + gap;
    changelogEditor.setBounds (10, editorTop, w - 20, h - 70 - editorTop);
    closeChangelogButton.setBounds (w / 2 - 80, h - 50, 150, 30);
}
