// Renders the window headlessly, writes the renders as PNG files for a human
// look, and probes them against the window's fixed geometry and colours.
#include "EditorFixture.h"
#include "editor/Language.h"

#include <clocale>
#include <cmath>

namespace brevonix::test
{
    namespace
    {
        // The language goes into each PNG name, so the English and Japanese runs do not overwrite
        // each other's renders.
        juce::String languageTag() { return prefersEnglish() ? "en" : "ja"; }

        void writePng (const juce::Image& image, const juce::String& name)
        {
            const juce::File folder (BREVONIX_SCREENSHOT_DIR);
            folder.createDirectory();
            const auto file = folder.getChildFile ("editor-" + languageTag() + "-" + name + ".png");
            // JUCE's FileOutputStream appends to an existing file, so the old render is deleted
            // first.
            file.deleteFile();
            juce::FileOutputStream out (file);
            // ASSERT in this void helper only returns from the helper; the calling test goes on.
            ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
            juce::PNGImageFormat png;
            ASSERT_TRUE (png.writeImageToStream (image, out));
        }

        // Largest difference of the three colour channels.
        int channelDistance (juce::Colour a, juce::Colour b)
        {
            // For example, (10, 200, 30) against (12, 190, 31) gives 10.
            return std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                               std::abs (a.getBlue() - b.getBlue()) });
        }

        juce::Colour overlay (juce::Colour base, juce::Colour top, float alpha)
        {
            // Interpolating by alpha gives top painted over base at that opacity.
            return base.interpolatedWith (top, alpha);
        }

        juce::Colour backdropAt (float y, float height = 488.0f)
        {
            // Top and bottom colours of the backdrop gradient over the 488-pixel window height;
            // callers sample at pixel centres such as y + 0.5.
            return juce::Colour (0xff232a33).interpolatedWith (juce::Colour (0xff151a20), y / height);
        }

        // x-centroid of the brightness a 1-pixel vertical line adds over a flat background.
        double lineCentroid (const juce::Image& image, int fromX, int toX, int y, juce::Colour background)
        {
            double sum = 0.0, weighted = 0.0;
            // Pixel x is weighted at its centre x + 0.5: excesses 10, 30, 10 at x = 99, 100, 101
            // give 100.5; a result of -1 means no pixel rose above the background.
            for (int x = fromX; x <= toX; ++x)
            {
                // Only the red channel is compared, and pixels darker than the background count as
                // zero.
                const double excess = std::max (0, image.getPixelAt (x, y).getRed() - background.getRed());
                sum += excess;
                weighted += excess * (x + 0.5);
            }
            return sum > 0.0 ? weighted / sum : -1.0;
        }

        void pushSine (juce::AbstractFifo& fifo, float* ring, double frequency, float amplitude, int n)
        {
            // The write scope may split into two blocks when the ring wraps, and it finishes the
            // write when it goes out of scope; if the FIFO has less room, fewer than n samples are
            // written.
            const auto scope = fifo.write (n);
            for (int i = 0; i < scope.blockSize1 + scope.blockSize2; ++i)
            {
                const int index = i < scope.blockSize1 ? scope.startIndex1 + i : scope.startIndex2 + i - scope.blockSize1;
                // The phase runs on i across both blocks, so the sine stays continuous over the
                // wrap; the sample rate is taken as 48000.
                ring[index] = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / 48000.0);
            }
        }
    }

    using EditorRender = EditorFixture;

    TEST_F (EditorRender, FixedWindowWithTheStaticLayerCachedAtThreeTimesItsSize)
    {
        EXPECT_EQ (editor->getWidth(), 800);
        EXPECT_EQ (editor->getHeight(), 488);
        EXPECT_FALSE (editor->isResizable());
        // 2400 by 1464 is three times the 800 by 488 window.
        EXPECT_EQ (editor->getBackgroundCache().getWidth(), 2400);
        EXPECT_EQ (editor->getBackgroundCache().getHeight(), 1464);

        struct Expected { juce::Component* component; juce::Rectangle<int> bounds; const char* id; };
        for (const auto& e : { Expected { &editor->bypassButton, { 640, 10, 146, 36 }, "bypassButton" },
                               Expected { &editor->infoBar, { 14, 54, 772, 34 }, "infoBar" },
                               Expected { &editor->narrationButton, { 26, 142, 172, 54 }, "mode-narration" },
                               Expected { &editor->vocalButton, { 26, 206, 172, 54 }, "mode-vocal" },
                               Expected { &editor->spectrum, { 238, 140, 532, 170 }, "" },
                               Expected { &editor->strengthKnob, { 364, 330, 80, 80 }, "strength" },
                               Expected { &editor->voiceProtectKnob, { 564, 330, 80, 80 }, "voice_protect" } })
        {
            // The spectrum is the one component expected to have an empty ID.
            EXPECT_EQ (e.component->getBounds(), e.bounds) << e.id;
            EXPECT_EQ (e.component->getComponentID(), juce::String (e.id));
            EXPECT_TRUE (e.component->isVisible()) << e.id;
        }
        EXPECT_EQ (editor->narrationButton.getName(), "modeNarration");
        EXPECT_EQ (editor->vocalButton.getName(), "modeVocal");
        EXPECT_EQ (editor->strengthKnob.getName(), "strength");
    }

    TEST_F (EditorRender, NarrationAtStartWithProbesOnTheStaticLayer)
    {
        EXPECT_TRUE (editor->narrationButton.isSelected());
        EXPECT_FALSE (editor->vocalButton.isSelected());

        const auto image = snapshot();
        writePng (image, "narration");
        writePng (snapshot (2.0f), "narration-2x");

        // Backdrop: gradient ends on rows without a scanline, left of the panels.
        EXPECT_LE (channelDistance (image.getPixelAt (5, 1), backdropAt (1.5f)), 2);
        // Row 487 is the last row of the 488-pixel window.
        EXPECT_LE (channelDistance (image.getPixelAt (5, 487), backdropAt (487.5f)), 2);

        // Scanlines: even rows carry white at 0.012 + 0.004 * ((y * 37) mod 7).
        for (int y : { 2, 4, 10, 240, 486 })
        {
            // For y = 2, 74 mod 7 = 4 gives 0.028; for y = 4, 148 mod 7 = 1 gives 0.016.
            const float alpha = 0.012f + 0.004f * (float) ((y * 37) % 7);
            EXPECT_LE (channelDistance (image.getPixelAt (5, y), overlay (backdropAt (y + 0.5f), juce::Colours::white, alpha)), 2) << "row " << y;
        }
        // An even row carries a scanline and must be brighter than the odd row below it.
        EXPECT_GT (image.getPixelAt (5, 2).getBrightness(), image.getPixelAt (5, 3).getBrightness());

        // Mode panel: vertical gradient fill, dark outline on its half-pixel edge.
        const auto panelFill = [] (float y) { return juce::Colour (0xff0f1419).interpolatedWith (juce::Colour (0xff171d24), (y - 100.0f) / 374.0f); };
        EXPECT_LE (channelDistance (image.getPixelAt (20, 380), panelFill (380.5f)), 2);
        EXPECT_LE (channelDistance (image.getPixelAt (20, 110), panelFill (110.5f)), 2);
        // Two points on the panel's dark outline, one on its left edge at x = 14 and one on its
        // bottom edge at y = 473.
        EXPECT_LE (channelDistance (image.getPixelAt (14, 300), juce::Colour (0xff05070a)), 2);
        EXPECT_LE (channelDistance (image.getPixelAt (500, 473), juce::Colour (0xff05070a)), 2);

        // Info bar plate: fill, rim on the top edge, black shadow line below the rim.
        EXPECT_LE (channelDistance (image.getPixelAt (779, 75), juce::Colour (0xff06090c)), 2);
        EXPECT_LE (channelDistance (image.getPixelAt (400, 54), juce::Colour (0xff2d353f)), 2);
        // The row under the rim is the inset fill with black at half opacity over it.
        EXPECT_LE (channelDistance (image.getPixelAt (400, 55), overlay (juce::Colour (0xff06090c), juce::Colours::black, 0.5f)), 2);

        // Section title "MODE" in cyan somewhere on its glyphs.
        int best = 255;
        // Glyph edges are antialiased, so the best match over the title area is taken rather than
        // one fixed pixel.
        for (int y = 110; y <= 124; ++y)
            for (int x = 30; x < 80; ++x)
                best = std::min (best, channelDistance (image.getPixelAt (x, y), juce::Colour (0xff36d6e7)));
        EXPECT_LE (best, 3);

        // Spectrum (at 238, 140): base line under the plot, three faint grid lines.
        EXPECT_LE (channelDistance (image.getPixelAt (238 + 400, 140 + 140), juce::Colour (0xff2d353f)), 2);
        const auto insetFill = juce::Colour (0xff06090c);
        // A point between grid lines must be the bare inset fill, within 1.
        EXPECT_LE (channelDistance (image.getPixelAt (238 + 200, 140 + 60), insetFill), 1);
        struct Grid { double x; };
        for (const auto grid : { Grid { 129.3 }, Grid { 300.0 }, Grid { 470.6 } })
        {
            const int centre = 238 + (int) grid.x;
            // The centroid lands at the middle of the line's pixel column, so subtracting 0.5
            // gives its left edge, which must match the grid x within 0.15 pixel.
            EXPECT_NEAR (lineCentroid (image, centre - 3, centre + 3, 140 + 60, insetFill) - 0.5, 238 + grid.x, 0.15) << grid.x;
        }

        // Status dot of the info bar, centred at (14 + 14, 54 + 17).
        EXPECT_LE (channelDistance (image.getPixelAt (27, 70), juce::Colour (0xffc5f536)), 2);
        EXPECT_LE (channelDistance (image.getPixelAt (28, 71), juce::Colour (0xffc5f536)), 2);
    }

    TEST_F (EditorRender, JapaneseCaptionsOnlyInJapanese)
    {
        // Caption after "MODE": starts at 30 + title width + 8, so the area right of the title is empty in English.
        const auto image = snapshot();
        // Bright pixels right of the title; English leaves that area empty, Japanese draws a
        // caption there.
        int inked = 0;
        for (int y = 108; y <= 126; ++y)
            for (int x = 90; x < 200; ++x)
                inked += image.getPixelAt (x, y).getBrightness() > 0.3f ? 1 : 0;
        if (prefersEnglish())
            EXPECT_EQ (inked, 0);
        else
            EXPECT_GT (inked, 20);
    }

    TEST_F (EditorRender, VocalSelectedAtTheNextTick)
    {
        setParameter ("nc_model", 1.0f);
        // The parameter changes at once, but the buttons follow only on a timer tick.
        EXPECT_FALSE (editor->vocalButton.isSelected());
        editor->runTimerTick();
        EXPECT_TRUE (editor->vocalButton.isSelected());
        EXPECT_FALSE (editor->narrationButton.isSelected());
        writePng (snapshot(), "vocal");
    }

    TEST_F (EditorRender, BypassLit)
    {
        setParameter ("bypass", 1.0f);
        // The bypass button follows the parameter without a timer tick.
        EXPECT_TRUE (editor->bypassButton.getToggleState());
        writePng (snapshot(), "bypass");
    }

    TEST_F (EditorRender, SwitchingNoticeWhileTheEngineSwitches)
    {
        processor->prepareToPlay (48000.0, 512);
        // Skipped when the library or its model files are not available, since no switch can start
        // then.
        if (! processor->engineHost.isLibraryBound() || ! processor->engineHost.hasLiveSet())
            GTEST_SKIP() << "the library path could not start (DeepFilterNet library beside the test, model files)";

        // No audio runs, so a new library state set is never taken over. VOCAL may run on
        // the streaming engines (no switch), in which case going back to NARRATION switches.
        processor->setMode (1);
        if (! processor->engineHost.isSwitching())
            processor->setMode (0);
        // One of the two mode changes must have started a switch, or no switching notice can be
        // drawn.
        ASSERT_TRUE (processor->engineHost.isSwitching());
        editor->runTimerTick();
        writePng (snapshot(), "switching");
    }

    TEST_F (EditorRender, KnobValueEditorOpen)
    {
        editor->strengthKnob.openValueEditor();
        ASSERT_TRUE (editor->strengthKnob.isValueEditorOpen());
        writePng (snapshot(), "knob-editor");
        // Closed again before TearDown destroys the editor.
        editor->strengthKnob.closeValueEditor (false);
    }

    TEST_F (EditorRender, DisabledControls)
    {
        setParameter ("bypass", 1.0f);
        // Each pointer is cast to juce::Component* so the braced list has a single element type.
        for (juce::Component* c : { (juce::Component*) &editor->voiceProtectKnob, (juce::Component*) &editor->bypassButton,
                                    (juce::Component*) &editor->narrationButton, (juce::Component*) &editor->vocalButton })
            c->setEnabled (false);
        writePng (snapshot(), "disabled");
    }

    TEST_F (EditorRender, SpectrumWithASineOnBothTaps)
    {
        const double frequency = SpectrumComponent::bandFrequency (36);   // about 1 kHz
        pushSine (processor->inputTapFifo, processor->inputTapBuffer, frequency, 0.8f, 512);
        // The input tap gets 0.8 and the output tap 0.1, so band 36 must read lower after
        // processing than before.
        pushSine (processor->outputTapFifo, processor->outputTapBuffer, frequency, 0.1f, 512);
        editor->runTimerTick();

        ASSERT_TRUE (editor->spectrum.hasBeforeData());
        ASSERT_TRUE (editor->spectrum.hasAfterData());
        EXPECT_GT (editor->spectrum.getBeforeLevels()[36], editor->spectrum.getAfterLevels()[36]);

        const auto image = snapshot();
        writePng (image, "spectrum-sine");

        // The peak of the after curve (cyan) sits above band 36 at x = 10 + 36 * 512 / 63.
        const int peakX = 238 + juce::roundToInt (10.0 + 36.0 * 512.0 / 63.0);
        const float level = editor->spectrum.getAfterLevels()[36];
        // The plot spans 132 pixels from y = 8 down; for example a level of 0.5 gives 8 + 132 - 66
        // = 74, so peakY is 214.
        const int peakY = 140 + juce::roundToInt (8.0f + 132.0f - 132.0f * level);
        int best = 255;
        for (int y = peakY - 2; y <= peakY + 2; ++y)
            best = std::min (best, channelDistance (image.getPixelAt (peakX, y), juce::Colour (0xff36d6e7)));
        // The generous tolerance allows for the curve's antialiasing and blending; the closest of
        // five rows around the peak is taken.
        EXPECT_LE (best, 40);
    }
}

namespace brevonix::test
{
    // The Japanese run sets a Japanese locale: the window must then really be Japanese.
    TEST (EditorLanguage, FollowsTheLocaleOfTheProcess)
    {
        const auto locale = juce::SystemStats::getEnvironmentVariable ("LC_ALL", {});
        if (locale.isEmpty())
            GTEST_SKIP() << "no locale set for this run";
        // Japanese locales must turn English off and every other locale must keep it on; the
        // display language is printed to help diagnose a failure.
        EXPECT_EQ (prefersEnglish(), ! locale.startsWithIgnoreCase ("ja")) << locale << " -> " << juce::SystemStats::getDisplayLanguage();
    }
}

namespace brevonix::test
{
    // Reading the language must not switch the host process's C locale (number formats).
    TEST (EditorLanguage, ReadingTheLanguageLeavesTheCLocaleAlone)
    {
        const auto locale = juce::SystemStats::getEnvironmentVariable ("LC_ALL", {});
        if (locale.isEmpty())
            GTEST_SKIP() << "needs a locale in the environment that differs from \"C\"";

        // The C locale is set first, so any change made while reading the language would show in
        // the check below.
        ASSERT_NE (std::setlocale (LC_ALL, "C"), nullptr);
        const auto language = queryDisplayLanguage();
        EXPECT_STREQ (std::setlocale (LC_ALL, nullptr), "C") << "after reading " << language;
        // The language string read here must lead to the same choice as the process's locale.
        EXPECT_EQ (prefersEnglishFor (language), ! locale.startsWithIgnoreCase ("ja"));
    }
}
