/*
 * Renders an 80 x 80 hardware knob off-screen and samples pixels to check the value arc along the
 * track circle, the cap with its pointer and value text, the disabled look, a range that crosses
 * zero, and the width below which nothing is drawn. The fixture's render sets the value and
 * enabled state, then paints the knob over a fixed dark background. onTrack turns a JUCE angle
 * into the pixel on the radius-32 track, so tests can probe the arc by angle rather than by
 * coordinates. The last test writes screenshots at three times scale, including the inline value
 * editor opened inside a parent.
 */
#include "ControlRendering.h"

#include "ui/controls/ArdenfellHardwareKnob.h"
#include "ui/theme/ArdenfellTheme.h"

#include <cmath>

namespace brevonix
{
namespace
{
    namespace theme = ArdenfellTheme;
    using test::coloursNear;
    using test::pixel;

    // Every pixel the knob leaves unpainted keeps exactly this colour, which the six o'clock gap
    // and the too-small case compare against with zero tolerance.
    const auto background = juce::Colour (0xff101010);
    // Colour an unlit part of the track is expected to show at the probe angles.
    const auto trackColour = juce::Colour (0xff26303b);

    // An 80 x 80 knob as in the editor: R = 32, cap radius 24.96.
    class KnobPaint : public ::testing::Test
    {
    protected:
        KnobPaint()
        {
            knob.setRange (0.0, 100.0, 0.1);
            knob.setBounds (0, 0, 80, 80);
            // Whole-number text, as the editor sets it, so a value of 50 shows "50" on the cap.
            knob.valueToText = [] (double v) { return juce::String (juce::roundToInt (v)); };
        }

        juce::Image render (double value, bool enabled = true)
        {
            knob.setValue (value, juce::dontSendNotification);
            knob.setEnabled (enabled);
            return test::renderComponent (knob, background);
        }

        // Pixel on the track circle (radius 32 around (40, 40)) at a JUCE angle.
        static juce::Colour onTrack (const juce::Image& image, float angle)
        {
            // JUCE angles run clockwise from twelve o'clock, hence x uses sin and y subtracts cos;
            // at ninePm = 1.5 pi, sin = -1 and cos = 0, giving (8, 40).
            const auto x = 40.0f + 32.0f * std::sin (angle);
            const auto y = 40.0f - 32.0f * std::cos (angle);
            // floor picks the pixel whose square contains the point on the circle.
            return pixel (image, (int) std::floor (x), (int) std::floor (y));
        }

        theme::TypefaceLoader fonts;
        ArdenfellHardwareKnob knob { 2, 0 };
    };

    // nearStart is 0.1 pi past the start and nearEnd 0.1 pi before the end, so neither probe lands
    // on an end cap.
    constexpr float pi = juce::MathConstants<float>::pi;
    // Probe angles along the sweep (start 1.25 pi, end 2.75 pi), kept clear of the rounded end caps.
    constexpr float nearStart = 1.35f * pi, ninePm = 1.5f * pi, threePm = 2.5f * pi, nearEnd = 2.65f * pi;
}

TEST_F (KnobPaint, ValueArcFollowsTheValue)
{
    // 50 is the middle of the 1.25 pi to 2.75 pi sweep, which is 2 pi (twelve o'clock), so only
    // the two probes before twelve are lit.
    struct Case { double value; bool nearStartLit, nineLit, threeLit, nearEndLit; };
    const Case cases[] {
        { 0.0, false, false, false, false },
        { 50.0, true, true, false, false },
        { 100.0, true, true, true, true },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        const auto image = render (c.value);
        auto expected = [] (bool lit) { return lit ? theme::accentCyan : trackColour; };
        EXPECT_TRUE (coloursNear (onTrack (image, nearStart), expected (c.nearStartLit), 2));
        EXPECT_TRUE (coloursNear (onTrack (image, ninePm), expected (c.nineLit), 2));
        EXPECT_TRUE (coloursNear (onTrack (image, threePm), expected (c.threeLit), 2));
        EXPECT_TRUE (coloursNear (onTrack (image, nearEnd), expected (c.nearEndLit), 2));
        // the gap at six o'clock stays empty
        EXPECT_TRUE (coloursNear (pixel (image, 40, 72), background, 0));
    }
}

TEST_F (KnobPaint, AtTheMinimumNoAccentPixelAppears)
{
    const auto image = render (0.0);
    // The tolerance of 40 also catches faint anti-aliased accent, so even a trace of arc fails at
    // the minimum.
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 80; ++x)
            ASSERT_FALSE (test::coloursClose (pixel (image, x, y), theme::accentCyan, 40)) << x << "," << y;
}

TEST_F (KnobPaint, CapPointerAndValueText)
{
    const auto image = render (50.0);
    // pointer at 12 o'clock from 17.6 to 23.04 px out: (40, 40 - 20)
    EXPECT_TRUE (coloursNear (pixel (image, 39, 19), juce::Colour (0xffe8e8e8), 30));
    // the cap shading: lighter up-left of the centre than down-right
    EXPECT_GT (pixel (image, 36, 30).getBrightness(), pixel (image, 55, 55).getBrightness());
    // value text "50", 13.44 high, centred: bright pixels near the centre
    int textPixels = 0;
    // A 24 x 15 box around the centre; more than 15 pixels brighter than 0.6 counts as text being
    // drawn.
    for (int y = 33; y < 48; ++y)
        for (int x = 28; x < 52; ++x)
            textPixels += pixel (image, x, y).getBrightness() > 0.6f ? 1 : 0;
    EXPECT_GT (textPixels, 15);
}

TEST_F (KnobPaint, DisabledKnobShowsOnlyTrackAndFlatCap)
{
    // Value 80 would light both probes if an arc were drawn; a disabled knob shows the same dim
    // colour at nine and three o'clock.
    const auto image = render (80.0, false);
    EXPECT_TRUE (coloursNear (onTrack (image, ninePm), juce::Colour (0xff1f262f), 2));
    EXPECT_TRUE (coloursNear (onTrack (image, threePm), juce::Colour (0xff1f262f), 2));
    for (int y = 18; y < 62; ++y)
        for (int x = 18; x < 62; ++x)
        {
            // Pixel centres closer than 23.5 lie inside the 24.96 cap radius, so its anti-aliased
            // rim is left out of the flat-colour check.
            if (juce::Point<float> ((float) x + 0.5f, (float) y + 0.5f).getDistanceFrom ({ 40.0f, 40.0f }) < 23.5f)
            {
                ASSERT_TRUE (coloursNear (pixel (image, x, y), juce::Colour (0xff12171d), 1)) << x << "," << y;
            }
        }
}

TEST_F (KnobPaint, NegativeRangeDrawsFromZero)
{
    // Interval 0 turns snapping off, so -25 is drawn exactly.
    knob.setRange (-50.0, 50.0, 0.0);
    const auto image = render (-25.0);
    // value 0 sits at 12 o'clock, -25 at 10:30: the arc spans 1.625 pi to 2 pi
    EXPECT_TRUE (coloursNear (onTrack (image, 1.8f * pi), theme::accentCyan, 2));
    // 1.45 pi lies before the arc's start at 1.625 pi and 2.2 pi lies past zero, so both stay
    // track coloured: the arc is drawn from zero, not from the minimum.
    EXPECT_TRUE (coloursNear (onTrack (image, 1.45f * pi), trackColour, 2));
    EXPECT_TRUE (coloursNear (onTrack (image, 2.2f * pi), trackColour, 2));
}

TEST_F (KnobPaint, TooSmallKnobDrawsNothing)
{
    // At width 31 the whole image must equal the background; one pixel wider is the smallest size
    // that draws.
    knob.setBounds (0, 0, 31, 80);
    const auto image = render (50.0);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            ASSERT_EQ (pixel (image, x, y), background);

    knob.setBounds (0, 0, 32, 80);
    EXPECT_NE (pixel (render (50.0), 15, 30), background) << "R = 8 draws";
}

TEST_F (KnobPaint, Screenshots)
{
    juce::Array<juce::Image> images;
    for (auto v : { 0.0, 50.0, 100.0 })
    {
        knob.setValue (v, juce::dontSendNotification);
        // Scale 3 enlarges the screenshots only; the pixel tests above all render at scale 1.
        images.add (test::renderComponent (knob, background, 3.0f));
    }
    knob.setEnabled (false);
    images.add (test::renderComponent (knob, background, 3.0f));
    test::saveScreenshot (test::sideBySide (images, 12, background), "knobs_0_50_100_disabled");

    // The inline value editor open over a knob, as it sits in the window.
    knob.setEnabled (true);
    // The value editor is added to the knob's parent, so the knob needs one here for the field to
    // open.
    juce::Component parent;
    parent.setBounds (0, 0, 200, 120);
    knob.setBounds (60, 20, 80, 80);
    knob.setValue (75.0, juce::dontSendNotification);
    parent.addAndMakeVisible (knob);
    knob.openValueEditor();
    ASSERT_TRUE (knob.isValueEditorOpen());
    test::saveScreenshot (test::renderComponent (parent, background, 3.0f), "knob_value_editor");
    knob.closeValueEditor (false);
    // Lets the closed field, which is deleted on a later dispatch, go while the parent and knob
    // still exist.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}
}
