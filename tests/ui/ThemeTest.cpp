/*
 * Checks the theme's typeface slots and the font factories built on them. Each Slot row pairs an
 * accessor that returns a reference to a stored typeface pointer with the factory that makes fonts
 * from it, along with the family and boldness expected. The fixture constructs a TypefaceLoader
 * before each test so every slot starts filled. Tests then write nullptr through those references
 * to exercise the fallbacks, reloading and the releaser. Helpers draw text into a software image,
 * then count its bright pixels or compare two images pixel by pixel.
 */
#include "ControlRendering.h"

#include "ui/theme/ArdenfellTheme.h"

namespace brevonix
{
namespace
{
    namespace theme = ArdenfellTheme;
    using FontFactory = juce::Font (*) (float);

    struct Slot
    {
        const char* name;
        // Returns a reference, so a test can both read the slot and empty it by assigning to it.
        juce::Typeface::Ptr& (*slot)();
        FontFactory factory;
        const char* family;
        bool bold;
    };

    // Both sans rows expect the same family and both mono rows expect the same family; the bold
    // flag alone tells the paired rows apart.
    const Slot slots[] {
        { "sansRegular", theme::sansRegularTypeface, theme::sansFont,     "Noto Sans CJK JP", false },
        { "sansBold",    theme::sansBoldTypeface,    theme::sansBoldFont, "Noto Sans CJK JP", true },
        { "monoRegular", theme::monoRegularTypeface, theme::monoFont,     "JetBrains Mono",   false },
        { "monoBold",    theme::monoBoldTypeface,    theme::monoBoldFont, "JetBrains Mono",   true },
    };

    // Assigns through each returned reference, so the factories see empty slots until the next
    // TypefaceLoader. Fonts made earlier keep their own typeface pointer, as the reload and
    // releaser tests check.
    void emptyAllSlots()
    {
        for (auto& s : slots)
            s.slot() = nullptr;
    }

    // Every test starts from freshly loaded typefaces.
    class Theme : public ::testing::Test
    {
    protected:
        // Constructs a temporary loader that is destroyed at once; the tests below rely on the
        // slots staying filled after it goes.
        void SetUp() override { theme::TypefaceLoader(); }
    };

    bool sameFont (const juce::Font& a, const juce::Font& b)
    {
        // The typeface pointer is compared as well, so two fonts of the same name and height still
        // differ if they are built on different typeface objects.
        return a.getTypefaceName() == b.getTypefaceName() && a.getTypefaceStyle() == b.getTypefaceStyle()
            && a.getHeight() == b.getHeight() && a.isBold() == b.isBold()
            && a.getTypefacePtr() == b.getTypefacePtr();
    }

    juce::Image drawText (const juce::Font& font, const juce::String& text)
    {
        // A software image keeps the result independent of any accelerated renderer. Every call
        // makes a 160 x 40 image, which lets identical() assume both images are the same size.
        juce::Image image (juce::Image::ARGB, 160, 40, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        g.setFont (font);
        // The last argument turns off ellipsis, so text wider than 160 pixels is cut off rather
        // than replaced.
        g.drawText (text, image.getBounds(), juce::Justification::centredLeft, false);
        return image;
    }

    int litPixels (const juce::Image& image)
    {
        int count = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                count += image.getPixelAt (x, y).getBrightness() > 0.5f ? 1 : 0;
        return count;
    }

    bool identical (const juce::Image& a, const juce::Image& b)
    {
        // Walks only a's dimensions, so b must be at least as large.
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }
}

TEST_F (Theme, LoadsEveryEmbeddedFontIntoItsSlot)
{
    for (auto& s : slots)
    {
        SCOPED_TRACE (s.name);
        ASSERT_NE (s.slot(), nullptr);
        EXPECT_EQ (s.slot()->getName(), s.family);
        EXPECT_EQ (s.slot()->getStyle(), s.bold ? "Bold" : "Regular");
        const auto font = s.factory (14.0f);
        // The factory must hand out the very typeface in the slot, not merely one with the same
        // name; 14 is above the clamp, so the height passes through.
        EXPECT_EQ (font.getTypefacePtr(), s.slot());
        EXPECT_EQ (font.getHeight(), 14.0f);
    }
}

TEST_F (Theme, FontsCoverTheInterfaceCharacters)
{
    // Texts of both languages and the symbols the window draws.
    const juce::String sansText = juce::String::fromUTF8 (u8"Speech 話し声 歌 消す強さ 声を守る 雑音の減り方 声の種類 · … ° –");
    const juce::String monoText = juce::String::fromUTF8 (u8"VOICE · DENOISE · BX-1 0123456789 Hz dB % …");

    for (auto& s : slots)
    {
        SCOPED_TRACE (s.name);
        // Families starting with "Noto" get the mixed Japanese and Latin text; the mono slots get
        // only the Latin and symbol text.
        const auto& text = juce::String (s.family).startsWith ("Noto") ? sansText : monoText;
        // Each codepoint is checked on its own, so a failure names the missing character in hex.
        for (auto c : text)
            EXPECT_TRUE (s.slot()->getNominalGlyphForCodepoint (c).has_value())
                << "missing U+" << juce::String::toHexString ((int) c);
    }
}

TEST_F (Theme, LoadedFontsDrawText)
{
    const auto japanese = juce::String::fromUTF8 (u8"声を守る");
    EXPECT_GT (litPixels (drawText (theme::sansFont (20.0f), japanese)), 40);
    EXPECT_GT (litPixels (drawText (theme::sansBoldFont (20.0f), japanese)), 40);
    EXPECT_GT (litPixels (drawText (theme::monoFont (20.0f), "STRENGTH")), 40);
    EXPECT_GT (litPixels (drawText (theme::monoBoldFont (20.0f), "BYPASS")), 40);
}

TEST_F (Theme, HeightsBelowTenClampToTen)
{
    struct Case { float requested, expected; };
    // Any request below 10 becomes 10. A request of exactly 10 and any larger one are kept, e.g.
    // 9.99 gives 10 and 13.5 stays 13.5.
    const Case cases[] { { 8.0f, 10.0f }, { 0.5f, 10.0f }, { 9.99f, 10.0f }, { 10.0f, 10.0f }, { 13.5f, 13.5f }, { 20.0f, 20.0f } };

    // The loaded pass must run first, because emptyAllSlots cannot be undone within a test. The
    // second pass shows that the fallback fonts clamp too.
    for (bool loaded : { true, false })
    {
        if (! loaded)
            emptyAllSlots();
        for (auto& s : slots)
            for (auto& c : cases)
            {
                SCOPED_TRACE (juce::String (s.name) + (loaded ? " loaded " : " empty ") + juce::String (c.requested));
                EXPECT_FLOAT_EQ (s.factory (c.requested).getHeight(), c.expected);
            }
    }
}

TEST_F (Theme, RequestOfEightGivesTheSameFontAsTen)
{
    for (auto& s : slots)
    {
        SCOPED_TRACE (s.name);
        // Because of the clamp, 8 and 10 must yield fonts equal in every compared field, including
        // the typeface pointer.
        EXPECT_TRUE (sameFont (s.factory (8.0f), s.factory (10.0f)));
    }
}

TEST_F (Theme, EmptySlotsFallBack)
{
    const auto& defaultSans = juce::Font::getDefaultSansSerifFontName();

    // Each step below empties one more slot and keeps the earlier ones empty, so every expectation
    // depends on the steps before it.
    theme::sansBoldTypeface() = nullptr;
    // With only the bold sans slot empty, the bold factory takes the regular sans typeface's name
    // and sets bold.
    const auto sansBold = theme::sansBoldFont (20.0f);
    EXPECT_EQ (sansBold.getTypefaceName(), "Noto Sans CJK JP") << "regular sans made bold";
    EXPECT_TRUE (sansBold.isBold());
    EXPECT_FLOAT_EQ (sansBold.getHeight(), 20.0f);

    theme::sansRegularTypeface() = nullptr;
    // With both sans slots empty, the regular factory matches a plain font in the platform's
    // default sans family at the requested size.
    EXPECT_TRUE (sameFont (theme::sansFont (16.0f), juce::Font (juce::FontOptions (defaultSans, 16.0f, juce::Font::plain))));
    const auto defaultBold = theme::sansBoldFont (20.0f);
    EXPECT_EQ (defaultBold.getTypefaceName(), defaultSans);
    EXPECT_TRUE (defaultBold.isBold());
    EXPECT_FLOAT_EQ (defaultBold.getHeight(), 20.0f);

    theme::monoBoldTypeface() = nullptr;
    const auto monoBold = theme::monoBoldFont (12.0f);
    // A missing bold mono falls back to the regular mono font made bold, down to the same typeface
    // pointer.
    EXPECT_TRUE (sameFont (monoBold, theme::monoFont (12.0f).boldened()));
    EXPECT_EQ (monoBold.getTypefaceName(), "JetBrains Mono");

    theme::monoRegularTypeface() = nullptr;
    const auto mono = theme::monoFont (12.0f);
    // Even with both mono slots empty, the font still asks for the mono family by name rather than
    // the default sans.
    EXPECT_EQ (mono.getTypefaceName(), "JetBrains Mono");
    EXPECT_FALSE (mono.isBold());
    EXPECT_TRUE (theme::monoBoldFont (12.0f).isBold());
}

TEST_F (Theme, SecondLoadReplacesTypefacesWhileEarlierFontsKeepDrawing)
{
    // Holding the Ptr keeps the first typeface's reference count up, so it stays alive while the
    // slot is refilled.
    const auto firstTypeface = theme::sansRegularTypeface();
    const auto firstFont = theme::sansFont (20.0f);
    const auto text = juce::String::fromUTF8 (u8"話し声 Speech");
    const auto before = drawText (firstFont, text);

    // A second loader, as a second open editor would make, refills every slot with new typeface
    // objects.
    theme::TypefaceLoader secondEditorFonts;

    for (auto& s : slots)
        ASSERT_NE (s.slot(), nullptr);
    EXPECT_NE (theme::sansRegularTypeface(), firstTypeface) << "a load makes fresh typefaces";
    EXPECT_EQ (firstFont.getTypefacePtr(), firstTypeface) << "the old font keeps its typeface";

    const auto after = drawText (firstFont, text);
    EXPECT_GT (litPixels (after), 40);
    // The old font draws the same pixels after the reload, and the new font draws the same pixels
    // as the old one.
    EXPECT_TRUE (identical (before, after));
    EXPECT_TRUE (identical (after, drawText (theme::sansFont (20.0f), text)));
}

TEST_F (Theme, ReleaserEmptiesSlotsAndAllowsALaterLoad)
{
    auto* releaser = theme::detail::typefaceReleaser();
    ASSERT_NE (releaser, nullptr);

    theme::TypefaceLoader again;
    // Constructing another loader while a releaser exists must not make a second one.
    EXPECT_EQ (theme::detail::typefaceReleaser(), releaser) << "at most one releaser";

    const auto heldFont = theme::monoFont (12.0f);
    // Deleting the releaser must empty every slot and reset the pointer that typefaceReleaser()
    // returns.
    delete releaser; // what JUCE's shutdown of DeletedAtShutdown objects does
    EXPECT_EQ (theme::detail::typefaceReleaser(), nullptr);
    for (auto& s : slots)
        EXPECT_EQ (s.slot(), nullptr) << s.name;

    EXPECT_EQ (theme::monoFont (12.0f).getTypefaceName(), "JetBrains Mono");
    // After the release the mono factory still asks for its family by name, but on a new typeface,
    // while sans falls back to the default family.
    EXPECT_EQ (theme::monoFont (12.0f).getTypefacePtr() == heldFont.getTypefacePtr(), false);
    EXPECT_EQ (theme::sansFont (12.0f).getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
    // The threshold is lower because two digits light fewer pixels than the longer strings above.
    EXPECT_GT (litPixels (drawText (heldFont, "12")), 5) << "a font made before the release still draws";

    // Loading after a release creates a new releaser and fills the slots again.
    theme::TypefaceLoader later;
    EXPECT_NE (theme::detail::typefaceReleaser(), nullptr);
    for (auto& s : slots)
        EXPECT_NE (s.slot(), nullptr) << s.name;
}
}
