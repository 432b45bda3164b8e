#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/*  The program's look: flat dark buttons, a flat progress bar with moving stripes
    while it has no value, a tick box of its own, a few dark-theme colours, and the
    embedded Lato for every piece of text.

    Install it as the default look and feel: fonts are resolved through the default
    one only.
*/
class QuorvellineLookAndFeel : public juce::LookAndFeel_V3
{
public:
    QuorvellineLookAndFeel();
    ~QuorvellineLookAndFeel() override;

    /** The embedded typeface, whatever family, size or style the font asks for. */
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    /** A flat fill in the button's shade; a button that has the focus and a focus outline
        gets the focus ring inside its edge too. */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawButtonText (juce::Graphics& g, juce::TextButton& button,
                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    int getAlertWindowButtonHeight() override;

    /** None: a button draws its own focus ring, as part of its background. */
    std::unique_ptr<juce::FocusOutline> createFocusOutlineForComponent (juce::Component&) override;

    /** The focus ring: white, plain against every shade of the buttons and the dark background. */
    static constexpr juce::uint32 focusRingColour = 0xffffffff;
    static constexpr int focusRingInset = 2, focusRingThickness = 2;

    void drawProgressBar (juce::Graphics& g, juce::ProgressBar& progressBar, int width, int height,
                          double progress, const juce::String& textToShow) override;

private:
    juce::Typeface::Ptr embeddedTypeface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuorvellineLookAndFeel)
};
