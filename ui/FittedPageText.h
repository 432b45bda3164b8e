#pragma once

#include <juce_graphics/juce_graphics.h>

/*  The wizard's page text, laid out to stay inside its box.

    The framework's fitted text lays out a text with line breaks at full size and wraps
    its long lines into extra lines, so a long page text spills out of the box. A text
    that the framework's layout keeps inside the box keeps that layout, exactly. Any
    other text gets each of its lines laid out by the framework's single-line rule
    (squeezed horizontally down to the default minimum horizontal scale, and wrapped
    only if that is not enough), and the font height comes down one step at a time, to
    no less than minimumFontHeight, until the whole text is no taller than the box.
*/
class FittedPageText
{
public:
    FittedPageText (const juce::String& text, const juce::Font& font, juce::Rectangle<int> box);

    /** Draws the text in the context's current colour. */
    void draw (juce::Graphics& g) const;

    const juce::String& getText() const noexcept              { return text; }
    float getFontHeight() const noexcept                      { return fontHeight; }
    const juce::GlyphArrangement& getGlyphs() const noexcept  { return glyphs; }

    static constexpr float minimumFontHeight = 14.0f;
    static constexpr float fontHeightStep = 1.0f;

    // As many lines as the wizard's fitted text allows; a line that wraps takes at most these.
    static constexpr int maximumLines = 10;

private:
    bool isInsideTheBox (juce::Rectangle<float> inked) const;
    void stackLines (const juce::StringArray& lines, const juce::Font& font);

    juce::String text;
    juce::Rectangle<float> box;
    float fontHeight = 0.0f;
    juce::GlyphArrangement glyphs;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FittedPageText)
};
