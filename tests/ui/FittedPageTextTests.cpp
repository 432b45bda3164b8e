/*
 * Checks how FittedPageText fits a page's text into a fixed box by wrapping rows, squeezing them
 * or lowering the font height from 20. Each case names the font height and the number of rows it
 * must end with. rowsOf groups the resulting glyphs by baseline, so the limits on width, squeezing
 * and centring are checked on the laid out glyphs themselves.
 */
#include "FittedPageText.h"
#include "QuorvellineLookAndFeel.h"
#include "UiTestHelpers.h"

#include <map>

namespace
{
    // Spans x 50 to 550 and y 150 to 355, so the rows have 500 pixels of width and 205 of height.
    const juce::Rectangle<int> pageTextBox (50, 150, 500, 205);

    // Fonts resolve through the default look and feel only, so the tests install it as the wizard does.
    struct FittedPageTextTest : public ::testing::Test
    {
        FittedPageTextTest()  { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
        ~FittedPageTextTest() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        QuorvellineLookAndFeel lookAndFeel;
    };

    struct Row
    {
        juce::String characters;
        // The extent starts inverted, so the first inked glyph sets both ends.
        float left = std::numeric_limits<float>::max(), right = std::numeric_limits<float>::lowest();
    };

    // The rows that show something, by baseline, with the horizontal extent of their ink.
    std::map<float, Row> rowsOf (const juce::GlyphArrangement& glyphs)
    {
        std::map<float, Row> rows;

        for (auto& glyph : glyphs)
        {
            // A newline must not open a row of its own: "Short\n\nlines" counts as 2 rows, not 3.
            if (glyph.getCharacter() == '\n')
                continue;

            auto& row = rows[glyph.getBaselineY()];
            row.characters << juce::String::charToString (glyph.getCharacter());

            // Blanks count as characters but not as ink, so a space at the end of a wrapped row
            // cannot seem to stick out of the box.
            if (! glyph.isWhitespace())
            {
                row.left = juce::jmin (row.left, glyph.getLeft());
                row.right = juce::jmax (row.right, glyph.getRight());
            }
        }

        return rows;
    }

    juce::String linesOfText (const char* line, int count)
    {
        juce::StringArray lines;

        for (int i = 0; i < count; ++i)
            lines.add (line);

        return lines.joinIntoString ("\n");
    }
}

TEST_F (FittedPageTextTest, SqueezesWideLinesThenLowersTheFontDownToFourteen)
{
    // About 570 and 930 pixels wide at font height 20.
    const auto wideLine = "Hold ENGAGE and SET together, then turn SET to F/W UPDATE";
    const auto veryWideLine = "A line far too long to squeeze into the box, so it is wrapped into rows as the framework "
                              "wraps a single line";

    struct Case
    {
        const char* why;
        juce::String text;
        float fontHeight;
        int rows;
    };

    // The heights follow from rows times font height against 205 pixels. Twelve rows fit at 17
    // (204) but not at 18 (216), and eleven fit at 18 (198) but not at 19 (209). In the third case
    // wrapping would give 8 + 2 x 2 = 12 rows, too tall at 20, while squeezing gives 10, exactly
    // 200.
    const Case cases[] = {
        { "fits as it is",                                 "Short\n\nlines",                                        20.0f,  2 },
        { "fits with its wide line wrapped",               juce::String ("Top\n") + wideLine + "\nEnd",              20.0f,  4 },
        { "too tall wrapped: wide lines squeezed instead", linesOfText ("Short", 8) + "\n" + linesOfText (wideLine, 2), 20.0f, 10 },
        { "a very wide line is still wrapped",             linesOfText ("Short", 9) + "\n" + veryWideLine,            18.0f, 11 },
        { "twelve lines: font height 17",                  linesOfText ("Twelve", 12),                               17.0f, 12 },
        { "wide lines, too tall even squeezed",            linesOfText (wideLine, 11),                               18.0f, 11 },
        { "twenty lines: no lower than 14",                linesOfText ("Twenty", 20),                               14.0f, 20 },
    };

    const auto minimumScale = juce::Font::getDefaultMinimumHorizontalScaleFactor();
    const auto box = pageTextBox.toFloat();

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        const FittedPageText fitted (c.text, juce::Font (20.0f), pageTextBox);
        const auto& glyphs = fitted.getGlyphs();
        EXPECT_EQ (c.fontHeight, fitted.getFontHeight());

        const auto rows = rowsOf (glyphs);
        EXPECT_EQ (c.rows, (int) rows.size());

        for (auto& [baseline, row] : rows)
        {
            EXPECT_GE (row.left, box.getX() - 0.01f) << row.characters;
            EXPECT_LE (row.right, box.getRight() + 0.01f) << row.characters;

            // The unsqueezed width at the font height that was chosen, not at 20. It is trimmed
            // because the measured extent leaves out blanks at the ends.
            const auto naturalWidth = juce::Font (fitted.getFontHeight()).getStringWidthFloat (row.characters.trim());
            EXPECT_GE (row.right - row.left, naturalWidth * minimumScale - 0.01f) << "squeezed too far: " << row.characters;
        }

        const auto inked = glyphs.getBoundingBox (0, -1, false);
        EXPECT_NEAR (box.getCentreY(), inked.getCentreY(), 0.01f) << "centred in the box";

        // At the minimum height the text may overflow: twenty rows of 14 need 280 pixels.
        if (c.fontHeight > FittedPageText::minimumFontHeight)
        {
            EXPECT_TRUE (box.expanded (0.01f).contains (inked)) << inked.toString();
        }
    }
}
