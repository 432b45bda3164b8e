/*
 * Gives assistive technology a group element whose description and read-only text interface both
 * call the same callback on each query, so they follow the text without any change being pushed
 * here.
 */
#include "WizardAccessibilityHandler.h"

namespace
{
    // Read-only access to the shown text, as a static text component offers it.
    class ShownTextInterface : public juce::AccessibilityTextInterface
    {
    public:
        explicit ShownTextInterface (std::function<juce::String()> source) : shownText (std::move (source)) {}

        bool isDisplayingProtectedText() const override           { return false; }
        bool isReadOnly() const override                          { return true; }
        int getTotalNumCharacters() const override                { return shownText().length(); }
        // With no caret or selection to report, position queries return empty or zero and the
        // setters do nothing.
        juce::Range<int> getSelection() const override            { return {}; }
        void setSelection (juce::Range<int>) override             {}
        int getTextInsertionOffset() const override               { return 0; }
        void setText (const juce::String&) override               {}
        juce::RectangleList<int> getTextBounds (juce::Range<int>) const override { return {}; }
        int getOffsetAtPoint (juce::Point<int>) const override    { return 0; }

        juce::String getText (juce::Range<int> range) const override
        {
            // The text may shrink after its length was read; substring stops at the end, so 3 to 9
            // of "Ready" gives "dy".
            return shownText().substring (range.getStart(), range.getEnd());
        }

    private:
        // Must hold a callable whose captures outlive the handler, since an empty std::function
        // throws when called.
        std::function<juce::String()> shownText;
    };
}

// The base is initialised before the member, so the interface copies textSource before it is moved
// from.
WizardAccessibilityHandler::WizardAccessibilityHandler (juce::Component& wizard, std::function<juce::String()> textSource)
    : AccessibilityHandler (wizard,
                            juce::AccessibilityRole::group,
                            juce::AccessibilityActions(),
                            Interfaces { std::make_unique<ShownTextInterface> (textSource) }),
      shownText (std::move (textSource))
{
}

juce::String WizardAccessibilityHandler::getTitle() const
{
    // Without an application object the title is empty.
    return juce::JUCEApplicationBase::getInstance() != nullptr
             ? juce::JUCEApplicationBase::getInstance()->getApplicationName()
             : juce::String();
}

juce::String WizardAccessibilityHandler::getDescription() const
{
    return shownText();
}
