#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  What a screen reader finds in the wizard. Its text is painted, so without this it
    would see only the buttons: the handler offers the text shown in the text box (the
    page's text or the controller's latest status) as the wizard's read-only text.
*/
class WizardAccessibilityHandler : public juce::AccessibilityHandler
{
public:
    WizardAccessibilityHandler (juce::Component& wizard, std::function<juce::String()> shownText);

    juce::String getTitle() const override;
    juce::String getDescription() const override;

private:
    std::function<juce::String()> shownText;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WizardAccessibilityHandler)
};
