#include "FittedPageText.h"

namespace
{
    // The framework breaks lines at CR LF, LF and a lone CR alike.
    juce::StringArray linesOf (const juce::String& text)
    {
        juce::StringArray lines;
        lines.addTokens (text.replace ("\r\n", "\n").replaceCharacter ('\r', '\n'), "\n", {});
        return lines;
    }
}

FittedPageText::FittedPageText (const juce::String& textToShow, const juce::Font& font, juce::Rectangle<int> area)
    : text (textToShow), box (area.toFloat())
{
    // A text that fits keeps the framework's own layout, so it looks as it always did.
    glyphs.addFittedText (font, text, box.getX(), box.getY(), box.getWidth(), box.getHeight(),
                          juce::Justification::centred, maximumLines);
    fontHeight = font.getHeight();

    if (isInsideTheBox (glyphs.getBoundingBox (0, -1, false)))
        return;

    const auto lines = linesOf (text);
    const auto lowestHeight = juce::jmin (minimumFontHeight, font.getHeight());

    for (auto height = font.getHeight();; height -= fontHeightStep)
    {
        fontHeight = juce::jmax (lowestHeight, height);
        glyphs.clear();
        stackLines (lines, font.withHeight (fontHeight));
        const auto inked = glyphs.getBoundingBox (0, -1, false);

        if (isInsideTheBox (inked) || fontHeight <= lowestHeight)
        {
            // Centred in the box the way the framework centres a text with line breaks.
            glyphs.moveRangeOfGlyphs (0, -1, 0.0f, box.getY() + (box.getHeight() - inked.getHeight()) * 0.5f - inked.getY());
            return;
        }
    }
}

void FittedPageText::draw (juce::Graphics& g) const
{
    glyphs.draw (g);
}

bool FittedPageText::isInsideTheBox (juce::Rectangle<float> inked) const
{
    // Room for the rounding of the framework's centring; a text with no ink fits anywhere.
    return inked.isEmpty() || box.expanded (0.01f).contains (inked);
}

// Lays the lines out one under the other from the box's top, each centred across the
// box by the framework's single-line rule.
void FittedPageText::stackLines (const juce::StringArray& lines, const juce::Font& font)
{
    const auto rowHeight = font.getHeight();
    auto top = box.getY();

    for (auto& line : lines)
    {
        // Room for all the rows a wrapped line may take, so the framework keeps the font height.
        juce::GlyphArrangement lineGlyphs;
        lineGlyphs.addFittedText (font, line, box.getX(), top, box.getWidth(), rowHeight * (float) maximumLines,
                                  juce::Justification::centredTop, maximumLines);

        // An empty line still takes a row, as it does in the framework's layout.
        top += lineGlyphs.getNumGlyphs() > 0 ? lineGlyphs.getBoundingBox (0, -1, true).getHeight() : rowHeight;
        glyphs.addGlyphArrangement (lineGlyphs);
    }
}
