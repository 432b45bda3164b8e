/*
 * Checks the look and feel by its results: the colours in its table, the typeface it gives to
 * fonts, and the pixels it paints for text buttons, progress bars and toggle buttons. The fixture
 * installs it as the default, so components made in a test pick it up without being told. The
 * drawing tests paint into an image and then read single pixels, the brightest level, or the runs
 * of one colour along a row. That keeps them independent of exact glyph shapes.
 */
#include "QuorvellineLookAndFeel.h"
#include "UiTestHelpers.h"

using uitest::coloursMatch;

namespace
{
    // Fonts resolve through the default look and feel only, so the tests install it as the program does.
    struct LookAndFeelTest : public ::testing::Test
    {
        LookAndFeelTest()  { juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel); }
        ~LookAndFeelTest() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }

        QuorvellineLookAndFeel lookAndFeel;
    };

    // The brightest grey level among the pixels: glyphs reach their full colour in their stems.
    int brightestLevel (const juce::Image& image)
    {
        // Green alone is enough, because the shades measured are greys with equal channels. The
        // background counts too, so the result tells about text only where the text is brighter
        // than what lies behind it.
        int level = 0;

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                level = juce::jmax (level, (int) image.getPixelAt (x, y).getGreen());

        return level;
    }

    // Lengths of the runs of foreground pixels along one row.
    juce::Array<int> foregroundRuns (const juce::Image& image, int y, juce::Colour foreground)
    {
        // A row of two foreground pixels, one other and three foreground gives 2, 3. A pixel more
        // than 2 levels off, such as a blended edge, ends the run.
        juce::Array<int> runs;
        int length = 0;

        for (int x = 0; x < image.getWidth(); ++x)
        {
            if (coloursMatch (foreground, image.getPixelAt (x, y), 2))
            {
                ++length;
            }
            else if (length > 0)
            {
                runs.add (length);
                length = 0;
            }
        }

        // A run that reaches the right edge has no pixel after it to end it, so it is added here.
        if (length > 0)
            runs.add (length);

        return runs;
    }
}

TEST_F (LookAndFeelTest, ColourTableHoldsTheProgramsColours)
{
    // The values are ARGB with alpha first, so the Label entries of 0x00000000 are fully
    // transparent.
    const std::pair<int, juce::uint32> table[] = {
        { juce::TextButton::buttonColourId,               0xff404040 },
        { juce::TextButton::buttonOnColourId,             0xff404040 },
        { juce::TextButton::textColourOffId,              0xffa0a0a0 },
        { juce::TextButton::textColourOnId,               0xffa0a0a0 },
        { juce::Label::backgroundColourId,                0x00000000 },
        { juce::Label::textColourId,                      0xffa0a0a0 },
        { juce::Label::outlineColourId,                   0x00000000 },
        { juce::Label::backgroundWhenEditingColourId,     0xff262626 },
        { juce::Label::textWhenEditingColourId,           0xffe0e0e0 },
        { juce::Label::outlineWhenEditingColourId,        0x00000000 },
        { juce::TextEditor::highlightColourId,            0xff404040 },
        { juce::TextEditor::highlightedTextColourId,      0xffe0e0e0 },
        { juce::CaretComponent::caretColourId,            0xffe0e0e0 },
        { juce::PopupMenu::backgroundColourId,            0xffa0a0a0 },
        { juce::PopupMenu::textColourId,                  0xff404040 },
        { juce::PopupMenu::highlightedBackgroundColourId, 0xff808080 },
        { juce::PopupMenu::highlightedTextColourId,       0xffffffff },
        { juce::AlertWindow::backgroundColourId,          0xff404040 },
        { juce::AlertWindow::outlineColourId,             0xff000000 },
        { juce::AlertWindow::textColourId,                0xffa0a0a0 },
        { juce::ToggleButton::textColourId,               0xffffffff },
        { juce::ToggleButton::tickColourId,               0xffffffff },
        { juce::ProgressBar::backgroundColourId,          0xff555555 },
        { juce::ProgressBar::foregroundColourId,          0xff808080 },
    };

    // The look and feel itself is asked, so no component's own colour can hide a wrong entry.
    for (auto& [id, argb] : table)
        EXPECT_EQ (juce::Colour (argb), lookAndFeel.findColour (id)) << "colour id 0x" << juce::String::toHexString (id);

    EXPECT_EQ (22, lookAndFeel.getAlertWindowButtonHeight());
}

TEST_F (LookAndFeelTest, EveryFontGetsTheEmbeddedLato)
{
    // The default font's typeface is the reference. The fonts below must give the very same
    // object, which is stricter than an equal name.
    const auto embedded = lookAndFeel.getTypefaceForFont (juce::Font());
    ASSERT_NE (nullptr, embedded);
    EXPECT_EQ (juce::String ("Lato"), embedded->getName());
    EXPECT_EQ (juce::String ("Regular"), embedded->getStyle());

    // Other families, sizes and styles are asked for on purpose: bold and italic must end at the
    // same Regular typeface too.
    const juce::Font fonts[] = {
        juce::Font (20.0f),
        juce::Font ("Courier New", 12.0f, juce::Font::plain),
        juce::Font ("DejaVu Serif", 30.0f, juce::Font::bold),
        juce::Font (15.0f, juce::Font::italic),
        juce::Font (juce::Font::getDefaultMonospacedFontName(), 9.0f, juce::Font::bold | juce::Font::italic),
    };

    for (auto& font : fonts)
        EXPECT_EQ (embedded.get(), font.getTypefacePtr().get())
            << font.getTypefaceName() << " " << font.getTypefaceStyle();
}

TEST_F (LookAndFeelTest, ButtonShadesFollowStateAndTheButtonsOwnColour)
{
    struct Case
    {
        juce::Button::ButtonState state;
        bool toggled;
        // Empty means the button sets no colour and gets 0xff404040 from the table.
        std::optional<juce::uint32> ownColour;
        juce::uint32 expectedBackground;
        // The grey level of the text, found as the brightest pixel of the whole button.
        int expectedTextLevel;
    };

    // The normal shade is four fifths of the button's colour: 0x40 is 64 and becomes 51, or 0x33;
    // the button's own 0x80 is 128 and becomes 102, or 0x66.
    const Case cases[] = {
        { juce::Button::buttonNormal, false, {},         0xff333333, 0xa0 },
        { juce::Button::buttonOver,   false, {},         0xff5a5a5a, 0xe0 },
        { juce::Button::buttonDown,   false, {},         0xff262626, 0xe0 },   // pressed beats mouse-over
        { juce::Button::buttonNormal, true,  {},         0xff262626, 0xe0 },
        { juce::Button::buttonOver,   true,  {},         0xff5a5a5a, 0xe0 },   // mouse-over beats toggled
        { juce::Button::buttonNormal, false, 0xff808080, 0xff666666, 0xa0 },   // the button's colour wins
    };

    for (auto& c : cases)
    {
        juce::TextButton button ("START");
        button.setBounds (0, 0, 150, 30);
        button.setToggleState (c.toggled, juce::dontSendNotification);

        if (c.ownColour.has_value())
            button.setColour (juce::TextButton::buttonColourId, juce::Colour (*c.ownColour));

        // The state is set by hand, so no real mouse is needed.
        button.setState (c.state);
        const auto image = uitest::render (button);

        SCOPED_TRACE (juce::String ("state ") + juce::String ((int) c.state) + (c.toggled ? " toggled" : ""));
        // These two pixels are one pixel inside opposite corners, away from the text; the same
        // shade in both points to a flat fill.
        EXPECT_TRUE (coloursMatch (juce::Colour (c.expectedBackground), image.getPixelAt (1, 1), 0));
        EXPECT_TRUE (coloursMatch (juce::Colour (c.expectedBackground), image.getPixelAt (148, 28), 0));
        EXPECT_NEAR (c.expectedTextLevel, brightestLevel (image), 2);
    }
}

TEST_F (LookAndFeelTest, ButtonTooNarrowForItsIndentsShowsNoText)
{
    juce::TextButton button ("START");
    button.setBounds (0, 0, 4, 30);

    // 0x33 is the normal background. Any text would show up as something brighter, towards 0xa0.
    EXPECT_EQ (0x33, brightestLevel (uitest::render (button)));
}

TEST_F (LookAndFeelTest, ProgressBarIsFlatWithAValueAndStripedWithout)
{
    const juce::Colour background (0xff555555), foreground (0xff808080), red (0xffff0000);
    constexpr int width = 475, height = 25;

    struct Case
    {
        double progress;
        std::optional<juce::Colour> ownForeground;
        int expectedRuns;           // foreground runs along the middle row; -1: many (stripes)
        // Compared only when exactly one run is expected.
        int expectedFilledWidth;
    };

    // The filled width leaves out one border column at each side: (475 - 2) / 2 gives 236 in whole
    // numbers. In this table 0.0 and 0.5 are drawn flat, while 1.0, -1.0 and 7.0 get stripes.
    const Case cases[] = {
        { 0.0,  {},  0, 0 },
        { 0.5,  {},  1, (width - 2) / 2 },
        { 0.5,  red, 1, (width - 2) / 2 },
        { 1.0,  {}, -1, 0 },
        { -1.0, {}, -1, 0 },
        { 7.0,  {}, -1, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("progress ") + juce::String (c.progress));

        double value = c.progress;
        // The bar keeps a reference to the value, so the value is declared first and outlives it.
        juce::ProgressBar bar (value);
        bar.setBounds (0, 0, width, height);

        if (c.ownForeground.has_value())
            bar.setColour (juce::ProgressBar::foregroundColourId, *c.ownForeground);

        const auto fill = c.ownForeground.value_or (foreground);

        juce::Image image (juce::Image::ARGB, width, height, true);

        {
            // The inner scope ends the Graphics object before any pixel is read.
            juce::Graphics g (image);
            // The drawing method is called directly, so it gets exactly the progress from the
            // table and not a value the bar is still animating towards. The bar is passed for its
            // colours, which is how the red case gets in.
            lookAndFeel.drawProgressBar (g, bar, width, height, c.progress, {});
        }

        // The border row stays background in every case.
        EXPECT_TRUE (foregroundRuns (image, 0, fill).isEmpty());

        const auto runs = foregroundRuns (image, height / 2, fill);

        if (c.expectedRuns >= 0)
        {
            ASSERT_EQ (c.expectedRuns, runs.size());

            if (c.expectedRuns == 1)
            {
                // Half of 473 is 236.5, so one pixel either way is allowed for rounding.
                EXPECT_NEAR (c.expectedFilledWidth, runs[0], 1);
                EXPECT_TRUE (coloursMatch (fill, image.getPixelAt (1, 1), 0)) << "a flat fill reaches the top row";
                EXPECT_TRUE (coloursMatch (fill, image.getPixelAt (1, height - 2), 0)) << "and the bottom row";
                // The third column from the right is inside the border and must still be unfilled
                // at one half.
                EXPECT_TRUE (coloursMatch (background, image.getPixelAt (width - 3, height / 2), 0));
            }
            else
            {
                EXPECT_TRUE (coloursMatch (background, image.getPixelAt (width / 2, height / 2), 0));
            }
        }
        else
        {
            // Stripes 2 x height apart: one per 50 pixels, along the whole bar.
            EXPECT_GE (runs.size(), width / (2 * height) - 1);
            // The bound above works out as 475 / 50 - 1 = 8 runs, which leaves room for a stripe
            // cut off at an end. Background on the same row shows that there are gaps between the
            // stripes.
            EXPECT_FALSE (foregroundRuns (image, height / 2, background).isEmpty());
        }
    }
}

TEST_F (LookAndFeelTest, ProgressTextIsDrawnInTheContrastingColour)
{
    double value = 0.5;
    juce::ProgressBar bar (value);
    bar.setBounds (0, 0, 475, 25);

    // One value gives a flat bar and the other stripes; the text must have the same colour on
    // both.
    for (auto progress : { 0.5, -1.0 })
    {
        juce::Image image (juce::Image::ARGB, 475, 25, true);

        {
            juce::Graphics g (image);
            lookAndFeel.drawProgressBar (g, bar, 475, 25, progress, "50%");
        }

        // 0xeb is brighter than both greys of the bar, 0x55 and 0x80, so the maximum can only come
        // from the text.
        EXPECT_NEAR (0xeb, brightestLevel (image), 2) << "progress " << progress;
    }
}

TEST_F (LookAndFeelTest, ToggleButtonDrawsAnOpenBoxWithATickWhenOn)
{
    for (auto on : { false, true })
    {
        juce::ToggleButton button;
        button.setBounds (0, 0, 100, 30);
        // Set without a notification, since only the drawing is tested.
        button.setToggleState (on, juce::dontSendNotification);
        const auto image = uitest::render (button);
        const auto dy = 4;   // (30 - 22) / 2
        const auto white = juce::Colours::white;

        SCOPED_TRACE (on ? "on" : "off");
        EXPECT_TRUE (coloursMatch (white, image.getPixelAt (3, dy + 10), 40)) << "left edge of the box";
        // The same pixel inside the box is read in both states: white when on shows the tick, and
        // not white when off shows that the box is not filled. The tolerance is wider than for the
        // edge, to allow for a blended stroke.
        EXPECT_EQ (on, (bool) coloursMatch (white, image.getPixelAt (8, dy + 10), 60)) << "the tick's down stroke";
    }
}
