#pragma once

#include <juce_graphics/juce_graphics.h>
#include <juce_events/juce_events.h>

namespace brevonix::ArdenfellTheme
{
    namespace detail
    {
        // Empties the typeface slots when JUCE shuts its GUI support down, so no
        // typeface outlives the font machinery that made it.
        class TypefaceReleaser : public juce::DeletedAtShutdown
        {
        public:
            TypefaceReleaser() = default;
            ~TypefaceReleaser() override;
        };

        // The one live releaser, or null.
        TypefaceReleaser*& typefaceReleaser();
    }

    // Constructing one (re)loads all four typefaces from the embedded fonts.
    // Fonts made earlier keep their own references to the old typefaces.
    struct TypefaceLoader
    {
        TypefaceLoader();
    };

    // Process-wide typeface slots; empty means "not loaded".
    juce::Typeface::Ptr& sansRegularTypeface();
    juce::Typeface::Ptr& sansBoldTypeface();
    juce::Typeface::Ptr& monoRegularTypeface();
    juce::Typeface::Ptr& monoBoldTypeface();

    // Heights below 10 are raised to 10.
    juce::Font sansFont (float height);
    juce::Font sansBoldFont (float height);
    juce::Font monoFont (float height);
    juce::Font monoBoldFont (float height);

    // Palette of the editor and the controls.
    inline const juce::Colour accentCyan  { 0xff36d6e7 };
    inline const juce::Colour accentLime  { 0xffc5f636 };
    inline const juce::Colour accentBlue  { 0xff378add };
    inline const juce::Colour textDim     { 0xff8a8890 };
    inline const juce::Colour textLight   { 0xffc8c4cf };
    inline const juce::Colour slate       { 0xff5d6570 };
    inline const juce::Colour panelTop    { 0xff0f1419 };
    inline const juce::Colour panelBottom { 0xff171d24 };
    inline const juce::Colour insetFill   { 0xff06090c };
    inline const juce::Colour insetRim    { 0xff2d353f };

    // Palette of the look-and-feel.
    inline const juce::Colour steel       { 0xff4a6070 };
    inline const juce::Colour textBright  { 0xffeef4fb };
    inline const juce::Colour comboFill   { 0xff14181e };
    inline const juce::Colour hairline    { 0xff2a2e33 };
    inline const juce::Colour popupFill   { 0xff0d1218 };
}
