/*
 * Paints the parts of the window that never change: backdrop, logo, header, two panels, the top
 * inset strip, section titles, knob labels and the subtitle plate. All of them are placed at fixed
 * coordinates for the 800 x 488 window. paintStaticLayer calls the helpers back to front, and
 * drawInset is also used by the spectrum view. Language-dependent texts are resolved through
 * localised() at paint time.
 */
#include "editor/StaticLayer.h"
#include "editor/EditorTexts.h"
#include "ui/theme/ArdenfellTheme.h"
#include "shell/PluginIdentity.h"

namespace brevonix
{
    namespace theme = ArdenfellTheme;

    namespace
    {
        juce::Rectangle<float> halfPixelInside (juce::Rectangle<float> r)
        {
            // Moves a 1 px outline onto pixel centres so the stroke covers whole pixels instead of
            // blurring across two. Sizes clamp at zero for rectangles smaller than 1 px.
            return { r.getX() + 0.5f, r.getY() + 0.5f,
                     juce::jmax (r.getWidth() - 1.0f, 0.0f), juce::jmax (r.getHeight() - 1.0f, 0.0f) };
        }

        void drawShadowedLine (juce::Graphics& g, const juce::String& text, float x, float baseline, juce::Colour colour)
        {
            const int ix = juce::roundToInt (x);
            const int iy = juce::roundToInt (baseline);
            // The shadow goes first, one pixel lower, so the coloured text is drawn over it.
            g.setColour (juce::Colours::black.withAlpha (0.6f));
            g.drawSingleLineText (text, ix, iy + 1);
            g.setColour (colour);
            g.drawSingleLineText (text, ix, iy);
        }
    }

    void drawBackdrop (juce::Graphics& g, float width, float height)
    {
        g.setGradientFill (juce::ColourGradient::vertical (juce::Colour (0xff232a33), 0.0f,
                                                           juce::Colour (0xff151a20), height));
        g.fillRect (0.0f, 0.0f, width, height);

        // Every second row gets a faint white line whose alpha cycles with (y × 37) mod 7. For
        // example, y = 0 gives 0.012 and y = 2 gives 74 mod 7 = 4, which is 0.028.
        for (int y = 0; (float) y < height; y += 2)
        {
            const float alpha = 0.012f + 0.004f * (float) ((y * 37) % 7);
            g.setColour (juce::Colours::white.withAlpha (alpha));
            g.fillRect (0.0f, (float) y, width, 1.0f);
        }
    }

    void drawHeader (juce::Graphics& g, float x, float y, const juce::String& title,
                     const juce::String& version, juce::Rectangle<float> versionArea)
    {
        g.setFont (theme::monoFont (12.0f));
        g.setColour (theme::accentBlue);
        // The text is offset 48 px from x. With x = 34 it starts at 82, just past the logo that
        // spans 14 to 74.
        g.drawText ("ARDENFELL", juce::Rectangle<float> (x + 48.0f, y + 2.0f, 116.0f, 14.0f),
                    juce::Justification::centredLeft, false);

        g.setFont (theme::sansBoldFont (20.0f));
        g.setColour (juce::Colour (0xffe8e8e8));
        g.drawSingleLineText (title, juce::roundToInt (x + 48.0f), juce::roundToInt (y + 36.0f));

        g.setFont (theme::monoFont (12.0f));
        g.setColour (juce::Colour (0xff9d9ba3));
        // The version text uses a caller-supplied box, independent of x and y.
        g.drawText (version, versionArea, juce::Justification::centredLeft, false);
    }

    void drawPanel (juce::Graphics& g, juce::Rectangle<float> r)
    {
        g.setGradientFill (juce::ColourGradient::vertical (theme::panelTop, r.getY(), theme::panelBottom, r.getBottom()));
        g.fillRoundedRectangle (r, 6.0f);

        g.setColour (juce::Colour (0xff05070a));
        g.drawRoundedRectangle (halfPixelInside (r), 6.0f, 1.0f);

        g.setColour (juce::Colours::white.withAlpha (0.06f));
        // This one-pixel line sits just below the bottom edge and is inset 6 px on each side to
        // clear the rounded corners.
        g.fillRect (r.getX() + 6.0f, r.getBottom() + 1.0f, r.getWidth() - 12.0f, 1.0f);
    }

    void drawInset (juce::Graphics& g, juce::Rectangle<float> r, float corner)
    {
        g.setColour (theme::insetFill);
        g.fillRoundedRectangle (r, corner);

        g.setColour (theme::insetRim);
        g.drawRoundedRectangle (halfPixelInside (r), corner, 1.0f);

        g.setColour (juce::Colours::black.withAlpha (0.5f));
        // A dark line one pixel below the top edge, inset by the corner radius on each side.
        g.fillRect (r.getX() + corner, r.getY() + 1.0f, r.getWidth() - 2.0f * corner, 1.0f);
    }

    void drawSectionTitle (juce::Graphics& g, float x, float baseline, const juce::String& title,
                           const juce::String& caption)
    {
        const auto titleFont = theme::monoBoldFont (15.0f).withExtraKerningFactor (0.18f);
        g.setFont (titleFont);
        drawShadowedLine (g, title, x, baseline, theme::accentCyan);

        // With an empty caption, such as the English mode caption, only the title is drawn.
        if (caption.isEmpty())
            return;

        // The caption starts 8 px after the measured title width. That width is measured with the
        // kerned titleFont, so the same font must be used for both measuring and drawing.
        const auto titleWidth = juce::roundToInt (juce::GlyphArrangement::getStringWidth (titleFont, title));
        g.setFont (theme::sansFont (14.0f));
        drawShadowedLine (g, caption, x + (float) titleWidth + 8.0f, baseline, theme::textDim);
    }

    void drawKnobLabel (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area)
    {
        g.setFont (theme::monoBoldFont (13.0f));
        g.setColour (theme::accentCyan);
        g.drawText (text, area, juce::Justification::centred, false);
    }

    void drawKnobCaption (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area)
    {
        g.setFont (theme::sansFont (12.0f));
        g.setColour (theme::textLight);
        g.drawText (text, area, juce::Justification::centred, false);
    }

    void drawSubtitlePlate (juce::Graphics& g, juce::Rectangle<float> r, const juce::String& text)
    {
        g.setColour (juce::Colour (0xff0b0f13));
        g.fillRoundedRectangle (r, 3.0f);

        g.setColour (juce::Colour (0xff2a323c));
        g.drawRoundedRectangle (halfPixelInside (r), 3.0f, 1.0f);

        g.setFont (theme::monoFont (12.0f));
        g.setColour (theme::slate);
        g.drawText (text, r, juce::Justification::centred, false);
    }

    void paintStaticLayer (juce::Graphics& g, float width, float height, const juce::Drawable* logo)
    {
        drawBackdrop (g, width, height);

        // Without a logo, for example when the SVG could not be parsed, the header still draws and
        // the logo area stays empty.
        if (logo != nullptr)
            logo->drawWithin (g, { 14.0f, 8.0f, 60.0f, 40.0f }, juce::RectanglePlacement::centred, 1.0f);

        drawHeader (g, 34.0f, 8.0f, "BREVONIX", juce::String ("v") + identity::version, { 200.0f, 9.0f, 70.0f, 16.0f });

        // The left panel spans 14 to 210 and the right panel 222 to 786, both from y 100 to 474,
        // leaving 14 px margins. The MODE title and the subtitle plate fall in the left panel,
        // while SPECTRUM and both knob labels fall in the right panel.
        drawPanel (g, { 14.0f, 100.0f, 196.0f, 374.0f });
        drawPanel (g, { 222.0f, 100.0f, 564.0f, 374.0f });

        drawInset (g, { 14.0f, 54.0f, 772.0f, 34.0f }, 4.0f);

        drawSectionTitle (g, 30.0f, 124.0f, "MODE", localised (texts::modeCaption));
        drawSectionTitle (g, 238.0f, 124.0f, "SPECTRUM", localised (texts::spectrumCaption));

        // The label boxes are 140 px wide and centred on x 404 and 604. The captions below reuse
        // the same boxes 20 px lower.
        drawKnobLabel (g, "STRENGTH", { 334.0f, 422.0f, 140.0f, 18.0f });
        drawKnobLabel (g, "VOICE PROTECT", { 534.0f, 422.0f, 140.0f, 18.0f });

        drawKnobCaption (g, localised (texts::strengthCaption), { 334.0f, 442.0f, 140.0f, 18.0f });
        drawKnobCaption (g, localised (texts::voiceProtectCaption), { 534.0f, 442.0f, 140.0f, 18.0f });

        // The middle dots are non-ASCII, so the literal is decoded explicitly as UTF-8.
        drawSubtitlePlate (g, { 26.0f, 418.0f, 172.0f, 40.0f }, juce::String::fromUTF8 (u8"VOICE · DENOISE · BX-1"));
    }
}
