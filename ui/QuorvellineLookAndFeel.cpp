/*
 * Gives the program its grey colour scheme and one embedded typeface, and draws buttons, toggle
 * buttons and progress bars itself. The constructor loads the typeface and fills the colour table;
 * the drawing methods read their colours back through the component, so a colour set on a single
 * component still takes effect. Shades for the mouse and toggle states are not stored but worked
 * out from the base colour by multiplying its brightness. The focus ring is part of the button's
 * background here, and the framework's separate outline is switched off.
 */
#include "QuorvellineLookAndFeel.h"

#include <BinaryData.h>

// The typeface is created once from the font data in the program, so the text does not depend on
// the fonts installed on the computer.
QuorvellineLookAndFeel::QuorvellineLookAndFeel()
    : embeddedTypeface (juce::Typeface::createSystemTypefaceFor (BinaryData::LatoRegular_ttf,
                                                                 (size_t) BinaryData::LatoRegular_ttfSize))
{
    const juce::Colour baseGrey (0xff404040);
    const juce::Colour textGrey (0xffa0a0a0);
    // Brightness stops at full: the text grey of 160 becomes 224, while a grey above about 182
    // would turn white.
    const auto lighter = [] (juce::Colour c) { return c.withMultipliedBrightness (1.4f); };

    setColour (juce::TextButton::buttonColourId,                baseGrey);
    setColour (juce::TextButton::buttonOnColourId,              baseGrey);
    setColour (juce::TextButton::textColourOffId,               textGrey);
    setColour (juce::TextButton::textColourOnId,                textGrey);
    setColour (juce::Label::backgroundColourId,                 juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId,                       textGrey);
    setColour (juce::Label::outlineColourId,                    juce::Colours::transparentBlack);
    setColour (juce::Label::backgroundWhenEditingColourId,      baseGrey.withMultipliedBrightness (0.6f));
    setColour (juce::Label::textWhenEditingColourId,            lighter (textGrey));
    setColour (juce::Label::outlineWhenEditingColourId,         juce::Colours::transparentBlack);
    setColour (juce::TextEditor::highlightColourId,             baseGrey);
    setColour (juce::TextEditor::highlightedTextColourId,       lighter (textGrey));
    setColour (juce::CaretComponent::caretColourId,             lighter (textGrey));
    setColour (juce::PopupMenu::backgroundColourId,             textGrey);
    setColour (juce::PopupMenu::textColourId,                   baseGrey);
    setColour (juce::PopupMenu::highlightedBackgroundColourId,  textGrey.withMultipliedBrightness (0.8f));
    // Brightness set, not multiplied: it saturates at white.
    setColour (juce::PopupMenu::highlightedTextColourId,        baseGrey.withBrightness (1.4f));
    setColour (juce::AlertWindow::backgroundColourId,           baseGrey);
    setColour (juce::AlertWindow::outlineColourId,              juce::Colours::black);
    setColour (juce::AlertWindow::textColourId,                 textGrey);
    setColour (juce::ToggleButton::textColourId,                juce::Colours::white);
    setColour (juce::ToggleButton::tickColourId,                juce::Colours::white);
    setColour (juce::ProgressBar::backgroundColourId,           juce::Colour (0xff555555));
    setColour (juce::ProgressBar::foregroundColourId,           juce::Colour (0xff808080));

    // Also empties the typeface cache, so fonts resolved before this existed are looked up again.
    setDefaultSansSerifTypefaceName ("Lato");
}

QuorvellineLookAndFeel::~QuorvellineLookAndFeel()
{
    // The pointer is reference counted, so a font that still holds the typeface keeps it alive.
    embeddedTypeface = nullptr;
}

// The requested name and style are ignored, so a bold or monospaced font gets the same typeface;
// the height still comes from the font itself.
juce::Typeface::Ptr QuorvellineLookAndFeel::getTypefaceForFont (const juce::Font&)
{
    return embeddedTypeface;
}

//==============================================================================
void QuorvellineLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                   const juce::Colour& backgroundColour,
                                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Later states win: pressed over mouse-over over toggled.
    auto colour = backgroundColour.withMultipliedBrightness (0.8f);

    // For the base grey of 64 the plain button is about 51, a toggled or pressed one 38 and one
    // under the mouse 90.
    if (button.getToggleState())
        colour = backgroundColour.withMultipliedBrightness (0.6f);

    if (shouldDrawButtonAsHighlighted)
        colour = backgroundColour.withMultipliedBrightness (1.4f);

    if (shouldDrawButtonAsDown)
        colour = backgroundColour.withMultipliedBrightness (0.6f);

    g.setColour (colour);
    // Fills the whole rectangle, so the corners are square and no outline is drawn.
    g.fillAll();

    // Inside the edge, so that the button's own shade frames the ring whatever lies behind it.
    if (button.hasFocusOutline() && button.hasKeyboardFocus (false))
    {
        // Needs both the focus and the outline flag, which KeyboardTextButton switches on and off;
        // focus alone shows no ring.
        g.setColour (juce::Colour (focusRingColour));
        g.drawRect (button.getLocalBounds().reduced (focusRingInset), focusRingThickness);
    }
}

// Here toggled wins over mouse-over, and mouse-over over pressed, unlike in the background. The
// three states brighten by the same factor, so the order decides only between the on and off text
// colours, which are equal in this scheme.
void QuorvellineLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button,
                                             bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto h = button.getHeight();
    const auto w = button.getWidth();

    // Sized from the button's height: a button 30 high gets text of height 24, before any
    // squeezing to fit.
    g.setFont (juce::Font ((float) h * 0.8f));

    auto colour = button.findColour (juce::TextButton::textColourOffId);

    if (shouldDrawButtonAsDown)
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (1.4f);

    if (shouldDrawButtonAsHighlighted)
        colour = button.findColour (juce::TextButton::textColourOffId).withMultipliedBrightness (1.4f);

    if (button.getToggleState())
        colour = button.findColour (juce::TextButton::textColourOnId).withMultipliedBrightness (1.4f);

    g.setColour (colour);

    // For a button of 150 by 30, yIndent is the smaller of 4 and 9, so 4; cornerSize is 15, and
    // each side indent is 2 + 15 / 2, which is 9 in whole numbers. The text then has 132 by 22. A
    // side joined to another button gets 2 + 15 / 4, so 5.
    const auto yIndent = juce::jmin (4, button.proportionOfHeight (0.3f));
    const auto cornerSize = juce::jmin (h, w) / 2;
    const auto fontHeight = juce::roundToInt ((float) h * 0.8f);
    const auto leftIndent  = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const auto textWidth = w - leftIndent - rightIndent;

    // A button narrower than its two indents shows no text. Otherwise the text may take two lines,
    // and 0 stands for the default limit on squeezing.
    if (textWidth > 0)
        g.drawFittedText (button.getButtonText(), leftIndent, yIndent, textWidth, h - yIndent * 2,
                          juce::Justification::centred, 2, 0.0f);
}

void QuorvellineLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    const auto h = button.getHeight();
    const auto w = button.getWidth();
    // Centres a drawing area 22 high in the button: at a height of 30 everything moves down by 4.
    const auto dy = (float) (h - 22) / 2.0f;
    const auto isOn = button.getToggleState();
    const juce::PathStrokeType boxStroke (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    juce::Path box;

    // The ticked box is two open lines instead of a closed square; both forms have their corners
    // at 3 and 17.
    if (isOn)
    {
        // Left open at the top right and along the bottom, where the tick passes through.
        box.startNewSubPath (13.0f, 3.0f);
        box.lineTo (3.0f, 3.0f);
        box.lineTo (3.0f, 17.0f);
        box.lineTo (9.0f, 17.0f);
        box.startNewSubPath (12.0f, 17.0f);
        box.lineTo (17.0f, 17.0f);
        box.lineTo (17.0f, 7.0f);
    }
    else
    {
        box.startNewSubPath (3.0f, 3.0f);
        box.lineTo (3.0f, 17.0f);
        box.lineTo (17.0f, 17.0f);
        box.lineTo (17.0f, 3.0f);
        box.closeSubPath();
    }

    g.setColour (button.findColour (juce::ToggleButton::tickColourId));
    g.strokePath (box, boxStroke, juce::AffineTransform::translation (0.0f, dy));

    if (isOn)
    {
        juce::Path tick;
        tick.startNewSubPath (1.5f, 3.0f);
        tick.lineTo (3.0f, 6.0f);
        tick.lineTo (6.0f, 0.0f);

        // The tick is drawn in small units and enlarged about 2.44 times. Its lowest point (3, 6)
        // lands near (10.3, 14.7), above the gap in the bottom edge between 9 and 12, and its end
        // (6, 0) near (17.7, 0), past the open corner.
        const auto scale = 22.0f / 9.0f;
        g.strokePath (tick, juce::PathStrokeType (2.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt),
                      juce::AffineTransform::scale (scale).translated (3.0f, dy));
    }

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (20.0f);
    // The text starts 10 to the right of the box's edge at 17 and stops 2 before the button's
    // right edge.
    g.drawFittedText (button.getButtonText(), 27, 0, w - 29, h, juce::Justification::centredLeft, 10, 0.0f);
}

int QuorvellineLookAndFeel::getAlertWindowButtonHeight()
{
    return 22;
}

std::unique_ptr<juce::FocusOutline> QuorvellineLookAndFeel::createFocusOutlineForComponent (juce::Component&)
{
    // No outline object means the framework adds none; with one, a focused button would show a
    // second ring beside that of drawButtonBackground.
    return {};
}

//==============================================================================
void QuorvellineLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar& progressBar,
                                              int width, int height, double progress, const juce::String& textToShow)
{
    const auto background = progressBar.findColour (juce::ProgressBar::backgroundColourId);
    const auto foreground = progressBar.findColour (juce::ProgressBar::foregroundColourId);

    g.fillAll (background);
    g.setColour (foreground);

    // The wizard's -1 while connecting ends up in the stripes, and so does exactly 1. A value that
    // is not a number fails both comparisons and goes there too.
    if (progress >= 0.0 && progress < 1.0)
    {
        // A border of one pixel stays in the background colour. A bar 202 wide at 0.25 is filled
        // for 50 pixels, starting at 1.
        const auto filled = juce::jlimit (0.0, width - 2.0, progress * (width - 2.0));
        g.fillRect (1.0f, 1.0f, (float) filled, (float) (height - 2));
    }
    else
    {
        // No value to show (busy, done or nonsense): stripes that move one pixel every 15 ms.
        const auto stripeWidth = (float) (height * 2);
        // The shift starts over after one full stripe period, where the pattern looks the same, so
        // no jump is seen. A bar 25 high has a period of 50 pixels, which takes 750 ms.
        const auto phase = (float) ((juce::Time::getMillisecondCounter() / 15u) % (juce::uint32) juce::jmax (1, height * 2));

        juce::Path stripes;

        // Starts at or left of the edge and runs one period past the right one, so the slanted
        // stripes cover the whole width at every shift. Each is half a period wide, and the
        // background shows in between.
        for (auto x = -phase; x < (float) width + stripeWidth; x += stripeWidth)
            stripes.addQuadrilateral (x, 1.0f,
                                      x + stripeWidth * 0.5f, 1.0f,
                                      x, (float) height - 1.0f,
                                      x - stripeWidth * 0.5f, (float) height - 1.0f);

        g.fillPath (stripes);
    }

    if (textToShow.isNotEmpty())
    {
        // The text can lie across the filled and the empty part, so its colour is chosen to stand
        // out from both.
        g.setColour (juce::Colour::contrasting (background, foreground));
        g.setFont ((float) height * 0.7f);
        g.drawText (textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
