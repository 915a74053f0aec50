/*
 * Checks how the LED and select buttons paint. It reads colours at chosen pixels of a 1x paint and
 * counts label-coloured pixels in a 3x render. The Buttons fixture owns one button of each kind,
 * sized as the tests expect. Expected colours are built from the face gradients below, faceAt and
 * the theme's accent colours, then compared within a few units per channel. Several tests save
 * screenshots through the shared rendering helpers. Enabled, toggled and selected states set in
 * one case-loop step carry into the next unless that case sets them again.
 */
#include "ControlRendering.h"

#include "ui/controls/ArdenfellLedButton.h"
#include "ui/controls/ArdenfellSelectButton.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
namespace
{
    namespace theme = ArdenfellTheme;
    using test::coloursNear;
    using test::pixel;

    const auto background = juce::Colours::black;

    // Face colour of a key at pixel row y, for a face from y = 0.5 to y = height - 0.5.
    juce::Colour faceAt (juce::Colour top, juce::Colour bottom, int y, int height)
    {
        // The +0.5 and -0.5 cancel, so t is y / (height - 1): row 17 of a 36-px key gives 17 / 35
        // ≈ 0.486, close to midway between the two colours.
        const auto t = ((float) y + 0.5f - 0.5f) / (float) (height - 1);
        return top.interpolatedWith (bottom, t);
    }

    template <typename ButtonType>
    juce::Image paintButton (ButtonType& button, bool highlighted, bool down)
    {
        // A cleared ARGB software image of the button's size, filled black so translucent strokes
        // blend over a known colour.
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.fillAll (background);
        // Calling paintButton directly lets a test choose the highlighted and down states without
        // any mouse events.
        button.paintButton (g, highlighted, down);
        return image;
    }

    int pixelsNear (const juce::Image& image, juce::Colour colour, int tolerance)
    {
        // Counts pixels whose every channel, alpha included, lies within tolerance of colour.
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                count += test::coloursClose (image.getPixelAt (x, y), colour, tolerance) ? 1 : 0;
        return count;
    }

    class Buttons : public ::testing::Test
    {
    protected:
        Buttons()
        {
            bypass.setBounds (0, 0, 146, 36);
            // A click flips the toggle state; the LED tests set that state directly instead.
            bypass.setClickingTogglesState (true);
            vocal.setBounds (0, 0, 172, 54);
        }

        // Declared before the buttons, so it is constructed before them and destroyed after them.
        theme::TypefaceLoader fonts;
        ArdenfellLedButton bypass { "bypassButton", "BYPASS", {} };
        ArdenfellSelectButton vocal { "modeVocal", "VOCAL", juce::String::fromUTF8 (u8"歌") };
    };

    // Top and bottom face colours for a lit LED key, a plain or disabled key, and a selected
    // select key, checked through faceAt.
    const auto litTop = juce::Colour (0xff34402a), litBottom = juce::Colour (0xff1e2618);
    const auto plainTop = juce::Colour (0xff2a313a), plainBottom = juce::Colour (0xff181d23);
    const auto activeTop = juce::Colour (0xff1f3d44), activeBottom = juce::Colour (0xff14262b);
}

TEST_F (Buttons, ConstructionKeepsNamesAndTexts)
{
    EXPECT_EQ (bypass.getName(), "bypassButton");
    EXPECT_EQ (bypass.label, "BYPASS");
    EXPECT_TRUE (bypass.secondLabel.isEmpty());
    EXPECT_EQ (vocal.getName(), "modeVocal");
    EXPECT_FALSE (vocal.isSelected());
}

TEST_F (Buttons, LitLedHasALimeCentreAndHalo)
{
    bypass.setToggleState (true, juce::dontSendNotification);
    const auto image = paintButton (bypass, false, false);

    // LED centre (12.5, 18), diameter 10: pixels (12, 17) and (12, 18) are fully inside
    EXPECT_TRUE (coloursNear (pixel (image, 12, 17), theme::accentLime, 1));
    EXPECT_TRUE (coloursNear (pixel (image, 12, 18), theme::accentLime, 1));
    // halo ring (radius 5 to 9), 7 px right of the centre
    const auto halo = faceAt (litTop, litBottom, 17, 36).overlaidWith (theme::accentLime.withAlpha (0.25f));
    // 25% lime over the row-17 face, with tolerance 3 for antialiasing.
    EXPECT_TRUE (coloursNear (pixel (image, 19, 17), halo, 3));
    // outside the halo: the lit face
    EXPECT_TRUE (coloursNear (pixel (image, 140, 17), faceAt (litTop, litBottom, 17, 36), 3));
    // label in the lit text colour (at 3x, where glyph stems cover whole pixels)
    EXPECT_GT (pixelsNear (test::renderComponent (bypass, background, 3.0f), juce::Colour (0xfff0f0f0), 8), 100);
    test::saveScreenshot (test::renderComponent (bypass, background, 3.0f), "led_button_lit");
}

TEST_F (Buttons, LedFaceByState)
{
    struct Case { const char* name; bool on, enabled; juce::Colour led, faceTop, faceBottom, text; };
    // A disabled key shows the unlit LED and plain face even when on, and its label turns slate.
    const Case cases[] {
        { "off", false, true, juce::Colour (0xff1b2026), plainTop, plainBottom, juce::Colour (0xffacb4bf) },
        { "on", true, true, theme::accentLime, litTop, litBottom, juce::Colour (0xfff0f0f0) },
        { "disabled on", true, false, juce::Colour (0xff1b2026), plainTop, plainBottom, theme::slate },
        { "disabled off", false, false, juce::Colour (0xff1b2026), plainTop, plainBottom, theme::slate },
    };
    juce::Array<juce::Image> shots;
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bypass.setToggleState (c.on, juce::dontSendNotification);
        bypass.setEnabled (c.enabled);
        const auto image = paintButton (bypass, false, false);
        // (12, 17) is the LED centre in every state; (140, 17) is face well to the right of the
        // label.
        EXPECT_TRUE (coloursNear (pixel (image, 12, 17), c.led, 1));
        EXPECT_TRUE (coloursNear (pixel (image, 140, 17), faceAt (c.faceTop, c.faceBottom, 17, 36), 3));
        // outline: top edge, mid-width, is the dark rim over half the face
        EXPECT_TRUE (coloursNear (pixel (image, 73, 0), juce::Colour (0xff05070a), 3));
        const auto large = test::renderComponent (bypass, background, 3.0f);
        EXPECT_GT (pixelsNear (large, c.text, 8), 100) << "label colour";
        shots.add (large);
    }
    test::saveScreenshot (test::sideBySide (shots, 12, juce::Colour (0xff0f1419)), "led_button_states");
}

TEST_F (Buttons, PressedDarkensAndHoverBrightensAnEnabledFace)
{
    struct Case { const char* name; bool enabled, highlighted, down; juce::Colour top, bottom; };
    // Hover brightens by 0.08 only when not down, down darkens by 0.15 whether or not the pointer
    // is over, and a disabled key ignores both.
    const Case cases[] {
        { "plain", true, false, false, plainTop, plainBottom },
        { "hover", true, true, false, plainTop.brighter (0.08f), plainBottom.brighter (0.08f) },
        { "pressed", true, true, true, plainTop.darker (0.15f), plainBottom.darker (0.15f) },
        { "pressed, not over", true, false, true, plainTop.darker (0.15f), plainBottom.darker (0.15f) },
        { "disabled hover", false, true, false, plainTop, plainBottom },
        { "disabled pressed", false, true, true, plainTop, plainBottom },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bypass.setEnabled (c.enabled);
        vocal.setEnabled (c.enabled);
        // (140, 30) on the bypass key and (5, 10) on the select key are plain face, clear of LED,
        // labels and outline.
        EXPECT_TRUE (coloursNear (pixel (paintButton (bypass, c.highlighted, c.down), 140, 30), faceAt (c.top, c.bottom, 30, 36), 3));
        EXPECT_TRUE (coloursNear (pixel (paintButton (vocal, c.highlighted, c.down), 5, 10), faceAt (c.top, c.bottom, 10, 54), 3));
    }
}

TEST_F (Buttons, SelectedModeButtonHasACyanOutline)
{
    vocal.setSelected (true);
    const auto image = paintButton (vocal, false, false);
    // the outline sits on the half-pixel rectangle: edge pixels are 0.9 cyan over half a face pixel
    const auto topEdge = background.interpolatedWith (activeTop, 0.5f).overlaidWith (theme::accentCyan.withAlpha (0.9f));
    EXPECT_TRUE (coloursNear (pixel (image, 86, 0), topEdge, 4));
    // The left edge at mid-height blends with the face colour of row 27 rather than the top
    // colour.
    EXPECT_TRUE (coloursNear (pixel (image, 0, 27), background.interpolatedWith (faceAt (activeTop, activeBottom, 27, 54), 0.5f)
                                                       .overlaidWith (theme::accentCyan.withAlpha (0.9f)), 4));
    // Inside the outline the face follows the active gradient.
    EXPECT_TRUE (coloursNear (pixel (image, 5, 10), faceAt (activeTop, activeBottom, 10, 54), 3));
    const auto large = test::renderComponent (vocal, background, 3.0f);
    EXPECT_GT (pixelsNear (large, juce::Colour (0xfff0f0f0), 8), 100) << "title";
    // The title is near-white and the subtitle pale cyan.
    EXPECT_GT (pixelsNear (large, juce::Colour (0xffd8f6fa), 8), 30) << "subtitle";
}

TEST_F (Buttons, SelectFaceByState)
{
    struct Case { const char* name; bool selected, enabled; juce::Colour outline, title, subtitle; };
    const Case cases[] {
        { "selected", true, true, theme::accentCyan.withAlpha (0.9f), juce::Colour (0xfff0f0f0), juce::Colour (0xffd8f6fa) },
        { "unselected", false, true, juce::Colour (0xff05070a), juce::Colour (0xffacb4bf), theme::textLight },
        { "disabled selected", true, false, juce::Colour (0xff05070a), theme::slate, theme::slate },
    };
    juce::Array<juce::Image> shots;
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        vocal.setSelected (c.selected);
        vocal.setEnabled (c.enabled);
        const auto image = paintButton (vocal, false, false);
        // Only a selected, enabled key uses the active face; a disabled selected one falls back to
        // the plain face and dark rim.
        const auto face = c.selected && c.enabled ? activeTop : plainTop;
        EXPECT_TRUE (coloursNear (pixel (image, 86, 0), background.interpolatedWith (face, 0.5f).overlaidWith (c.outline), 4));
        // at 3x: title box y 14.5 to 30.5, subtitle box y 31.5 to 49.5
        const auto large = test::renderComponent (vocal, background, 3.0f);
        int titleInk = 0, subtitleInk = 0;
        // Rows 42 to 92 of the 3x render hold the title. The subtitle count starts two rows past
        // 93, so the title's lower glyph edges are not counted as subtitle.
        for (int y = 3 * 14; y < 3 * 31; ++y)
            for (int x = 0; x < large.getWidth(); ++x)
                titleInk += test::coloursClose (pixel (large, x, y), c.title, 8) ? 1 : 0;
        for (int y = 3 * 31 + 2; y < 3 * 50; ++y)
            for (int x = 0; x < large.getWidth(); ++x)
                subtitleInk += test::coloursClose (pixel (large, x, y), c.subtitle, 8) ? 1 : 0;
        EXPECT_GT (titleInk, 100);
        EXPECT_GT (subtitleInk, 30);
        shots.add (large);
    }
    test::saveScreenshot (test::sideBySide (shots, 12, juce::Colour (0xff0f1419)), "select_button_states");
}

TEST_F (Buttons, ClickingDoesNotSelect)
{
    // triggerClick posts the click, so the loop runs for 20 ms to deliver it; selection then
    // changes only through setSelected.
    vocal.triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    EXPECT_FALSE (vocal.isSelected());
    vocal.setSelected (true);
    EXPECT_TRUE (vocal.isSelected());
}

TEST_F (Buttons, SecondLabelFollowsTheFirstInTheSansFont)
{
    ArdenfellLedButton both ("b", "BYPASS", juce::String::fromUTF8 (u8"話し声"));
    both.setBounds (0, 0, 200, 36);
    const auto withSecond = paintButton (both, false, false);
    const auto labelOnly = paintButton (bypass, false, false);

    // Measured as in the button: "BYPASS " in the mono bold font, whitespace included.
    juce::GlyphArrangement measure;
    // Passing true to getBoundingBox keeps the trailing space in the width, which the next check
    // confirms against the width without it.
    measure.addLineOfText (theme::monoBoldFont (12.0f), "BYPASS ", 0.0f, 0.0f);
    const auto lw = measure.getBoundingBox (0, -1, true).getWidth();
    EXPECT_GT (lw, juce::GlyphArrangement::getStringWidth (theme::monoBoldFont (12.0f), "BYPASS"));

    // Rightmost column from `from` on with a pixel brighter than 0.45 in rows 8 to 27, the label
    // band of a 36-px key, or -1 if there is none.
    auto inkRight = [] (const juce::Image& image, int from) {
        int last = -1;
        for (int x = from; x < image.getWidth(); ++x)
            for (int y = 8; y < 28; ++y)
                if (image.getPixelAt (x, y).getBrightness() > 0.45f)
                    last = x;
        return last;
    };
    const auto labelEnd = inkRight (labelOnly, 25);
    // The plain label's ink must reach past column 30, or the comparison below means nothing.
    ASSERT_GT (labelEnd, 30);
    // The first column past the first label and its space, counted from 24.5; the second label's
    // ink must reach at least 20 columns beyond it.
    const auto secondStart = (int) std::floor (24.5f + lw);
    EXPECT_GT (inkRight (withSecond, secondStart), secondStart + 20) << "second label drawn after the first";
    test::saveScreenshot (test::renderComponent (both, background, 3.0f), "led_button_second_label");
}
}
