/*
 * Keeps the theme's four embedded typefaces in function-local static slots and builds fonts from
 * them. Constructing a TypefaceLoader fills the slots from embedded font data and makes sure one
 * TypefaceReleaser exists; destroying that releaser empties the slots again. Each font getter
 * clamps its height to at least 10 and falls back to a system font when its slot is empty. Fonts
 * asked for before a loader runs, or after release, therefore still work.
 */
#include "ui/theme/ArdenfellTheme.h"

#include "brevonix_assets/BinaryData.h"

namespace brevonix::ArdenfellTheme
{
    namespace
    {
        constexpr float minimumHeight = 10.0f;

        juce::Typeface::Ptr load (const char* data, int size)
        {
            // Missing or empty data leaves the slot empty, which sends the getters to their
            // fallbacks.
            if (data == nullptr || size <= 0)
                return {};
            return juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
        }

        juce::Font fromTypeface (const juce::Typeface::Ptr& typeface, float height)
        {
            return juce::Font (juce::FontOptions().withTypeface (typeface).withHeight (height));
        }
    }

    namespace detail
    {
        TypefaceReleaser*& typefaceReleaser()
        {
            // Returns a reference to the static pointer, so callers both read and replace the
            // single instance.
            static TypefaceReleaser* instance = nullptr;
            return instance;
        }

        TypefaceReleaser::~TypefaceReleaser()
        {
            sansRegularTypeface() = nullptr;
            sansBoldTypeface() = nullptr;
            monoRegularTypeface() = nullptr;
            monoBoldTypeface() = nullptr;
            // Nulling its own pointer lets a later TypefaceLoader create a fresh releaser.
            typefaceReleaser() = nullptr;
        }
    }

    TypefaceLoader::TypefaceLoader()
    {
        // Only one releaser is made however many loaders are built, but each loader still reloads
        // all four slots.
        if (detail::typefaceReleaser() == nullptr)
            detail::typefaceReleaser() = new detail::TypefaceReleaser();

        sansRegularTypeface() = load (BinaryData::NotoSansJPSubset_ttf, BinaryData::NotoSansJPSubset_ttfSize);
        sansBoldTypeface()    = load (BinaryData::NotoSansJPBoldSubset_ttf, BinaryData::NotoSansJPBoldSubset_ttfSize);
        monoRegularTypeface() = load (BinaryData::JetBrainsMonoRegular_ttf, BinaryData::JetBrainsMonoRegular_ttfSize);
        monoBoldTypeface()    = load (BinaryData::JetBrainsMonoBoldSubset_ttf, BinaryData::JetBrainsMonoBoldSubset_ttfSize);
    }

    // Each slot is returned by reference, so assigning to the call's result replaces the shared
    // typeface.
    juce::Typeface::Ptr& sansRegularTypeface() { static juce::Typeface::Ptr slot; return slot; }
    juce::Typeface::Ptr& sansBoldTypeface()    { static juce::Typeface::Ptr slot; return slot; }
    juce::Typeface::Ptr& monoRegularTypeface() { static juce::Typeface::Ptr slot; return slot; }
    juce::Typeface::Ptr& monoBoldTypeface()    { static juce::Typeface::Ptr slot; return slot; }

    juce::Font sansFont (float height)
    {
        // A request for 8 becomes 10; larger heights pass through unchanged.
        const auto h = juce::jmax (height, minimumHeight);
        if (auto& tf = sansRegularTypeface(); tf != nullptr)
            return fromTypeface (tf, h);
        return juce::Font (juce::FontOptions (juce::Font::getDefaultSansSerifFontName(), h, juce::Font::plain));
    }

    juce::Font sansBoldFont (float height)
    {
        const auto h = juce::jmax (height, minimumHeight);
        if (auto& tf = sansBoldTypeface(); tf != nullptr)
            return fromTypeface (tf, h);
        // Without a bold typeface, the regular sans one is given bold style before falling back to
        // the system sans.
        if (auto& tf = sansRegularTypeface(); tf != nullptr)
            return fromTypeface (tf, h).withStyle (juce::Font::bold);
        return juce::Font (juce::FontOptions (juce::Font::getDefaultSansSerifFontName(), h, juce::Font::bold));
    }

    juce::Font monoFont (float height)
    {
        const auto h = juce::jmax (height, minimumHeight);
        if (auto& tf = monoRegularTypeface(); tf != nullptr)
            return fromTypeface (tf, h);
        return juce::Font (juce::FontOptions ("JetBrains Mono", h, juce::Font::plain));
    }

    juce::Font monoBoldFont (float height)
    {
        const auto h = juce::jmax (height, minimumHeight);
        if (auto& tf = monoBoldTypeface(); tf != nullptr)
            return fromTypeface (tf, h);
        // Otherwise the regular mono font is emboldened, and that font may itself be a system
        // fallback.
        return monoFont (h).boldened();
    }
}
