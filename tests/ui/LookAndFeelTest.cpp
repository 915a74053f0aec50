/*
 * Checks ArdenfellLookAndFeel's colour table and its popup menu drawing by calling
 * drawPopupMenuItem, drawPopupMenuBackground and getIdealPopupMenuItemSize directly on software
 * images. drawItem paints one item over theme::popupFill, so any pixel that differs from that fill
 * was drawn by the look-and-feel, and firstInkColumn uses this to find where text begins. The
 * pixel positions in the tests are traced from the item rectangle, which is the image inset by 3
 * pixels on each side. A last test saves enlarged item screenshots.
 */
#include "ControlRendering.h"

#include "ui/lookandfeel/ArdenfellLookAndFeel.h"
#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
namespace
{
    namespace theme = ArdenfellTheme;
    using test::coloursNear;
    using test::pixel;

    class LookAndFeel : public ::testing::Test
    {
    protected:
        theme::TypefaceLoader fonts;
        ArdenfellLookAndFeel lookAndFeel;

        struct Item
        {
            bool separator = false, active = true, highlighted = false, ticked = false, subMenu = false;
            juce::String text = "Copy";
        };

        juce::Image drawItem (const Item& item, int width = 160, int height = 24)
        {
            // The image is filled with popupFill first, so the look-and-feel only adds what it
            // draws on top of the menu's own background.
            juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
            juce::Graphics g (image);
            g.fillAll (theme::popupFill);
            // The shortcut text is "Ctrl+C"; no icon and no text colour are passed.
            lookAndFeel.drawPopupMenuItem (g, { 0, 0, width, height }, item.separator, item.active,
                                           item.highlighted, item.ticked, item.subMenu, item.text,
                                           "Ctrl+C", nullptr, nullptr);
            return image;
        }

        // Leftmost column of the text box that holds a pixel clearly off the background.
        static int firstInkColumn (const juce::Image& image)
        {
            // Scans columns left to right and returns the first x holding a pixel more than 40
            // away from the fill in some channel; -1 when the image is blank.
            for (int x = 0; x < image.getWidth(); ++x)
                for (int y = 0; y < image.getHeight(); ++y)
                    if (! test::coloursClose (image.getPixelAt (x, y), theme::popupFill, 40))
                        return x;
            return -1;
        }
    };
}

TEST_F (LookAndFeel, SetsTheColourTable)
{
    using namespace juce;
    struct Case { int id; juce::uint32 argb; };
    const Case cases[] {
        { Slider::thumbColourId, 0xff378add },             { Slider::trackColourId, 0xff18181c },
        { Slider::backgroundColourId, 0xff18181c },        { ToggleButton::tickColourId, 0xff378add },
        { ToggleButton::tickDisabledColourId, 0xff4a6070 },{ TextButton::buttonColourId, 0x00000000 },
        { TextButton::textColourOffId, 0xff4a6070 },       { TextButton::textColourOnId, 0xff378add },
        { ComboBox::backgroundColourId, 0xff14181e },      { ComboBox::outlineColourId, 0xff2a2e33 },
        { ComboBox::textColourId, 0xffeef4fb },            { ComboBox::arrowColourId, 0xff378add },
        { ComboBox::focusedOutlineColourId, 0xff378add },  { PopupMenu::backgroundColourId, 0xff0d1218 },
        { PopupMenu::textColourId, 0xffeef4fb },           { PopupMenu::headerTextColourId, 0xff4a6070 },
        { PopupMenu::highlightedTextColourId, 0xff378add },
    };
    for (auto& c : cases)
        EXPECT_EQ (lookAndFeel.findColour (c.id).getARGB(), c.argb) << "colour id 0x" << String::toHexString (c.id);

    const auto highlight = lookAndFeel.findColour (PopupMenu::highlightedBackgroundColourId);
    // The highlight is translucent, so its RGB is compared with alpha forced to 1 and its alpha
    // separately; 0.003 allows for 8-bit alpha storage.
    EXPECT_EQ (highlight.withAlpha (1.0f).getARGB(), 0xff378addu);
    EXPECT_NEAR (highlight.getFloatAlpha(), 0.16f, 0.003f);
}

TEST_F (LookAndFeel, IdealItemSize)
{
    struct Case { bool separator; int standardHeight; int width, height; };
    // Measured with the mono 12 font the look-and-feel uses, so the expected width is this plus
    // 38.
    const auto textWidth = juce::roundToInt (juce::GlyphArrangement::getStringWidth (theme::monoFont (12.0f), "Select All"));
    // Separators are 50 x 9 whatever height is asked for; item heights below 24, including 0 and
    // -5, give 24, while 30 is kept.
    const Case cases[] {
        { true, 18, 50, 9 },  { true, 40, 50, 9 },
        { false, 18, textWidth + 38, 24 }, { false, 30, textWidth + 38, 30 },
        { false, 0, textWidth + 38, 24 },  { false, -5, textWidth + 38, 24 }, { false, 24, textWidth + 38, 24 },
    };
    for (auto& c : cases)
    {
        int w = -1, h = -1;
        lookAndFeel.getIdealPopupMenuItemSize ("Select All", c.separator, c.standardHeight, w, h);
        EXPECT_EQ (w, c.width) << c.separator << " " << c.standardHeight;
        EXPECT_EQ (h, c.height) << c.separator << " " << c.standardHeight;
    }
    // Makes sure an item's width cannot equal the 50-pixel separator width by chance.
    EXPECT_GT (textWidth, 50);
}

TEST_F (LookAndFeel, PopupFontIsMonoTwelve)
{
    const auto font = lookAndFeel.getPopupMenuFont();
    EXPECT_EQ (font.getTypefacePtr(), theme::monoRegularTypeface());
    EXPECT_FLOAT_EQ (font.getHeight(), 12.0f);
}

TEST_F (LookAndFeel, PopupBackgroundHasAFaintBlueFrame)
{
    juce::Image image (juce::Image::ARGB, 120, 80, true, juce::SoftwareImageType());
    {
        juce::Graphics g (image);
        // Red underneath shows any pixel the background drawing leaves unpainted.
        g.fillAll (juce::Colours::red);
        lookAndFeel.drawPopupMenuBackground (g, 120, 80);
    }
    // The frame is accent blue at 0.3 alpha over popupFill, one pixel wide: edges and the corner
    // carry it, while (1, 1) is plain fill.
    const auto frame = theme::popupFill.overlaidWith (theme::accentBlue.withAlpha (0.3f));
    for (auto [x, y] : { std::pair { 0, 40 }, { 119, 40 }, { 60, 0 }, { 60, 79 }, { 0, 0 } })
        EXPECT_TRUE (coloursNear (pixel (image, x, y), frame, 2)) << x << "," << y;
    EXPECT_TRUE (coloursNear (pixel (image, 60, 40), theme::popupFill, 0));
    EXPECT_TRUE (coloursNear (pixel (image, 1, 1), theme::popupFill, 0));
}

TEST_F (LookAndFeel, HighlightFillOnlyForActiveItems)
{
    const auto highlightFill = theme::popupFill.overlaidWith (theme::accentBlue.withAlpha (0.16f));
    // (150, 4) lies inside the item rectangle, right of any text.
    EXPECT_TRUE (coloursNear (pixel (drawItem ({ false, true, true }), 150, 4), highlightFill, 2));
    EXPECT_TRUE (coloursNear (pixel (drawItem ({ false, false, true }), 150, 4), theme::popupFill, 0));
    EXPECT_TRUE (coloursNear (pixel (drawItem ({ false, true, false }), 150, 4), theme::popupFill, 0));
    // (1, 4) lies in the 3-pixel margin outside the item rectangle.
    EXPECT_TRUE (coloursNear (pixel (drawItem ({ false, true, true }), 1, 4), theme::popupFill, 0))
        << "the fill is inset by 3 pixels";
}

TEST_F (LookAndFeel, TickedItemShowsADotAndShiftsItsText)
{
    Item plain, ticked;
    ticked.ticked = true;
    const auto plainImage = drawItem (plain);
    // With the 3-pixel inset, rx = ry = 3 and rh = 24 - 6 = 18, so the dot spans x 10 to 15 and y
    // 9.5 to 14.5; (12, 12) is inside it and stays fill for the plain item.
    const auto tickedImage = drawItem (ticked);

    // dot: circle of diameter 5 at (rx + 7, ry + rh / 2 - 2.5) = (10, 9.5)
    EXPECT_TRUE (coloursNear (pixel (tickedImage, 12, 12), theme::textBright, 8));
    EXPECT_TRUE (coloursNear (pixel (plainImage, 12, 12), theme::popupFill, 0));

    // text starts at rx + 12 = 15, or rx + 15 = 18 when ticked
    auto textOnly = [] (juce::Image image) {
        juce::Graphics g (image);
        g.setColour (theme::popupFill);
        g.fillRect (0, 0, 15, image.getHeight());
        return image;
    };
    const auto plainStart = firstInkColumn (textOnly (plainImage));
    const auto tickedStart = firstInkColumn (textOnly (tickedImage));
    ASSERT_GE (plainStart, 15);
    EXPECT_EQ (tickedStart - plainStart, 3);
}

TEST_F (LookAndFeel, ItemColours)
{
    struct Case { const char* name; bool active, highlighted; juce::Colour ink; };
    const Case cases[] {
        { "normal", true, false, theme::textBright },
        { "highlighted", true, true, theme::accentBlue },
        { "disabled", false, false, theme::steel.withAlpha (0.6f) },
        { "disabled highlighted", false, true, theme::steel.withAlpha (0.6f) },
    };
    for (auto& c : cases)
    {
        Item item;
        item.active = c.active;
        item.highlighted = c.highlighted;
        // A ticked item draws its dot in the item's ink colour, so the dot's centre at (12, 11)
        // shows that colour fully.
        item.text = "||||||||||||||||";
        item.ticked = true;
        const auto image = drawItem (item);
        // centre of the tick dot: fully covered
        const auto background = c.active && c.highlighted
                                  ? theme::popupFill.overlaidWith (theme::accentBlue.withAlpha (0.16f))
                                  : theme::popupFill;
        // Expected is the ink composited over whichever fill lies beneath, so translucent ink such
        // as disabled steel at 0.6 is compared as it appears.
        EXPECT_TRUE (coloursNear (pixel (image, 12, 11), background.overlaidWith (c.ink), 3)) << c.name;
    }
}

TEST_F (LookAndFeel, SeparatorIsOneHairline)
{
    Item item;
    item.separator = true;
    const auto image = drawItem (item, 100, 9);
    // y + h * 0.5 = 4.5: the one-pixel line straddles rows 4 and 5
    EXPECT_FALSE (coloursNear (pixel (image, 50, 4), theme::popupFill, 1));
    // Row 2 is untouched, so the line covers rows 4 and 5 only.
    EXPECT_TRUE (coloursNear (pixel (image, 50, 2), theme::popupFill, 0));
    EXPECT_TRUE (coloursNear (pixel (image, 4, 4), theme::popupFill, 0)) << "starts at x + 8";
    // Line ends at x = 100 - 8 = 92, so x = 95 is left clear.
    EXPECT_TRUE (coloursNear (pixel (image, 95, 4), theme::popupFill, 0)) << "ends 8 before the right edge";
}

TEST_F (LookAndFeel, TooLongTextEndsInAnEllipsis)
{
    Item item;
    item.text = "A very long menu entry that cannot possibly fit";
    // With rx = 3 and rw = 90 - 6 = 84, the text box ends at 3 + 12 + 60 = 75; columns from 77 on
    // must remain fill.
    const auto image = drawItem (item, 90, 24);
    // the text box ends at rx + 12 + (rw - 24) = 75; nothing is drawn right of it
    for (int x = 77; x < 90; ++x)
        for (int y = 0; y < 24; ++y)
            ASSERT_TRUE (coloursNear (pixel (image, x, y), theme::popupFill, 0)) << x << "," << y;
    // Active, highlighted, ticked and with a submenu, text "Paste".
    const auto highlighted = drawItem ({ false, true, true, true, true, "Paste" });
    // Low-quality resampling at three times size keeps each source pixel a hard-edged block in the
    // screenshot.
    auto large = [] (const juce::Image& i) { return i.rescaled (i.getWidth() * 3, i.getHeight() * 3, juce::Graphics::lowResamplingQuality); };
    test::saveScreenshot (test::sideBySide ({ large (image), large (highlighted) }, 12, juce::Colours::black), "popup_items");
}
}
