// The Windows editor's screenshots (taken under wine64 by editor-check.exe) against
// the Linux renders of the same states, region by region; and the faults the
// comparison is there to catch, made on the Windows screenshots, caught by it.
#include "ScreenshotComparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace brevonix::test
{
    namespace
    {
        // Languages and states whose screenshots are expected in both the Linux and the Windows
        // folders.
        const char* const languages[] { "en", "ja" };
        const char* const states[] { "narration", "vocal", "bypass", "switching", "knob-editor", "disabled", "spectrum-sine" };

        juce::File screenshot (const char* folder, const juce::String& language, const juce::String& state)
        {
            // For example, ("en", "narration") names editor-en-narration.png in folder.
            return juce::File (folder).getChildFile ("editor-" + language + "-" + state + ".png");
        }

        juce::Image load (const juce::File& file)
        {
            // A missing file gives a null image instead of an error, so callers detect it with
            // isValid and report it themselves.
            return file.existsAsFile() ? juce::ImageFileFormat::loadFrom (file) : juce::Image();
        }

        juce::Image linuxShot (const juce::String& language, const juce::String& state)
        {
            // The folder is named by the BREVONIX_LINUX_SCREENSHOTS macro, which the build
            // defines.
            return load (screenshot (BREVONIX_LINUX_SCREENSHOTS, language, state));
        }

        juce::Image windowsShot (const juce::String& language, const juce::String& state, const char* folder = "")
        {
            // folder names a subfolder of the Windows screenshots; the default "" reads the
            // screenshots folder itself through a trailing "/".
            return load (screenshot ((juce::String (BREVONIX_WINDOWS_SCREENSHOTS) + "/" + folder).toRawUTF8(), language, state));
        }

        /** Where the window's top-left corner lies in a picture of the whole screen: the
            position at which the reference's logo appears, or nothing. */
        std::optional<juce::Point<int>> findWindow (const juce::Image& screen, const juce::Image& reference)
        {
            // The same rectangle as the "logo" region; only it is compared, so a window whose
            // other parts differ is still found.
            const juce::Rectangle<int> logo { 14, 8, 60, 40 };
            const juce::Image::BitmapData s (screen, juce::Image::BitmapData::readOnly);
            const juce::Image::BitmapData r (reference, juce::Image::BitmapData::readOnly);
            const auto close = [] (juce::Colour a, juce::Colour b)
            {
                // Two colours count as equal when their channel differences add up to 24 or less,
                // for example (100, 100, 100) and (108, 108, 108).
                return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) <= 24;
            };
            // Scans top to bottom, then left to right, over every position where the whole
            // reference fits, and returns the first whose logo matches; the inner loops stop at
            // the first mismatching pixel.
            for (int y = 0; y + reference.getHeight() <= screen.getHeight(); ++y)
                for (int x = 0; x + reference.getWidth() <= screen.getWidth(); ++x)
                {
                    bool matches = true;
                    for (int j = logo.getY(); j < logo.getBottom() && matches; ++j)
                        for (int i = logo.getX(); i < logo.getRight() && matches; ++i)
                            matches = close (s.getPixelColour (x + i, y + j), r.getPixelColour (i, j));
                    if (matches)
                        return juce::Point<int> { x, y };
                }
            return std::nullopt;
        }

        double differenceIn (const std::vector<RegionDifference>& differences, const juce::String& region)
        {
            for (const auto& d : differences)
                if (region == d.name)
                    return d.difference;
            // An unknown name fails the test without aborting it; the 0 returned then also fails
            // any EXPECT_GT against the tolerance.
            ADD_FAILURE() << "no region " << region;
            return 0.0;
        }

        // ---- faults, drawn into a copy of a screenshot

        juce::Colour medianOfRow (const juce::Image& image, juce::Rectangle<int> area, int y)
        {
            std::vector<juce::Colour> row;
            for (int x = area.getX(); x < area.getRight(); ++x)
                row.push_back (image.getPixelAt (x, y));
            // A partial sort by perceived brightness puts the middle element at size / 2, the 71st
            // of a 140-pixel row; when text covers less than half the row, that element is
            // background.
            std::nth_element (row.begin(), row.begin() + (long) row.size() / 2, row.end(),
                              [] (juce::Colour a, juce::Colour b) { return a.getPerceivedBrightness() < b.getPerceivedBrightness(); });
            return row[row.size() / 2];
        }

        /** The text in area taken away: each row becomes the background it is drawn on. */
        void eraseText (juce::Image& image, juce::Rectangle<int> area)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
            {
                // Each row takes its own median, so a gradient behind the text survives as a
                // vertical change.
                const auto background = medianOfRow (image, area, y);
                for (int x = area.getX(); x < area.getRight(); ++x)
                    image.setPixelAt (x, y, background);
            }
        }

        /** Red and blue exchanged: cyan becomes yellow, lime becomes teal; greys stay. */
        void swapRedAndBlue (juce::Image& image, juce::Rectangle<int> area)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                {
                    const auto c = image.getPixelAt (x, y);
                    // Alpha is kept, so only the hue changes.
                    image.setPixelAt (x, y, juce::Colour (c.getBlue(), c.getGreen(), c.getRed(), c.getAlpha()));
                }
        }

        /** The control drawn in area moved by (dx, dy). */
        void shift (juce::Image& image, juce::Rectangle<int> area, int dx, int dy)
        {
            // The control is copied before drawing because source and destination overlap in the
            // same image; its old place is not cleared, so the strip it uncovers keeps its old
            // pixels.
            const auto control = image.getClippedImage (area).createCopy();
            juce::Graphics g (image);
            g.drawImageAt (control, area.getX() + dx, area.getY() + dy);
        }

        /** The glyphs in area replaced by empty boxes of their size, in their colour, as a
            font without them draws them. */
        void tofu (juce::Image& image, juce::Rectangle<int> area)
        {
            // The centre row's median serves as the background for the whole area.
            const auto background = medianOfRow (image, area, area.getCentreY());
            juce::Rectangle<int> ink;
            juce::Colour brightest = background;
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                {
                    const auto c = image.getPixelAt (x, y);
                    // Ink is any pixel at least 0.15 brighter than the background, which finds
                    // light text on a darker ground; ink grows into the bounding box of all such
                    // pixels.
                    if (c.getPerceivedBrightness() > background.getPerceivedBrightness() + 0.15f)
                        ink = ink.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1) : ink.getUnion ({ x, y, 1, 1 });
                    if (c.getPerceivedBrightness() > brightest.getPerceivedBrightness())
                        brightest = c;
                }
            // In a void helper, ASSERT only returns from tofu and marks the test failed; the
            // caller still compares the unchanged picture.
            ASSERT_FALSE (ink.isEmpty()) << "no text in " << area.toString();

            eraseText (image, area);
            // Glyphs are taken as about as wide as they are tall: ink 90 wide and 15 tall gives 6
            // boxes with an advance of 15.
            const int count = std::max (1, juce::roundToInt ((float) ink.getWidth() / (float) ink.getHeight()));
            const float advance = (float) ink.getWidth() / (float) count;
            juce::Graphics g (image);
            g.setColour (brightest);
            for (int i = 0; i < count; ++i)
                g.drawRect (juce::Rectangle<float> ((float) ink.getX() + advance * (float) i + 1.0f, (float) ink.getY(),
                                                    advance - 2.0f, (float) ink.getHeight()), 1.0f);
        }

        // ---- differences of rasterisation, which a faithful picture may have

        /** The texts in area moved by half a pixel: glyphs placed on the pixel grid by
            another rule (sub-pixel positioning, hinting). */
        void halfPixelShift (juce::Image& image, juce::Rectangle<int> area, bool vertical)
        {
            // Reading from a copy makes every output pixel a mix of two original pixels, never of
            // one already shifted.
            const auto source = image.createCopy();
            for (int y = area.getY(); y < area.getBottom(); ++y)
                for (int x = area.getX(); x < area.getRight(); ++x)
                {
                    const auto a = source.getPixelAt (x, y);
                    // Averaging with the pixel to the left (or above) moves content half a pixel
                    // right (or down); in the area's first column or row that neighbour lies just
                    // outside the area.
                    const auto b = source.getPixelAt (vertical ? x : x - 1, vertical ? y - 1 : y);
                    image.setPixelAt (x, y, a.interpolatedWith (b, 0.5f));
                }
        }

        /** The partly covered pixels of the texts in area weighted by another curve, as
            rasterisers with other gamma or coverage rules do: each pixel is read as a mix of
            its row's background and the text's colour, and the mix is raised to gamma. */
        void coverageGamma (juce::Image& image, juce::Rectangle<int> area, float gamma)
        {
            for (int y = area.getY(); y < area.getBottom(); ++y)
            {
                const auto background = medianOfRow (image, area, y);
                const auto distance = [&] (juce::Colour c)
                {
                    return (float) std::max ({ std::abs (c.getRed() - background.getRed()), std::abs (c.getGreen() - background.getGreen()),
                                               std::abs (c.getBlue() - background.getBlue()) });
                };
                juce::Colour ink = background;
                // The ink colour is the one farthest from this row's background anywhere in the
                // area, not only in this row.
                for (int yy = area.getY(); yy < area.getBottom(); ++yy)
                    for (int x = area.getX(); x < area.getRight(); ++x)
                        if (distance (image.getPixelAt (x, yy)) > distance (ink))
                            ink = image.getPixelAt (x, yy);
                // A row whose area matches its background to within 1 holds no text to reweight.
                if (distance (ink) < 1.0f)
                    continue;
                for (int x = area.getX(); x < area.getRight(); ++x)
                {
                    // The pixel's own colour keeps its direction from the background (texts of
                    // several colours share an area); only how far it goes changes.
                    const auto c = image.getPixelAt (x, y);
                    // Coverage is the pixel's distance from the background as a fraction of the
                    // ink's, capped at 1; background pixels (coverage 0) are skipped.
                    const float coverage = std::min (1.0f, distance (c) / distance (ink));
                    if (coverage <= 0.0f)
                        continue;
                    // Scaling the pixel's offset from the background by coverage^gamma / coverage
                    // maps coverage to coverage^gamma: with gamma 0.8, 0.5 becomes about 0.57
                    // (scale 1.15); with 1.25 it becomes about 0.42; full coverage stays 1.
                    const float scale = std::pow (coverage, gamma) / coverage;
                    // Results are rounded and limited to 0 to 255 per channel.
                    const auto channel = [&] (int from, int to) { return (juce::uint8) juce::jlimit (0, 255, juce::roundToInt ((float) from + (float) (to - from) * scale)); };
                    image.setPixelAt (x, y, juce::Colour (channel (background.getRed(), c.getRed()), channel (background.getGreen(), c.getGreen()),
                                                          channel (background.getBlue(), c.getBlue())));
                }
            }
        }

        // Text rectangles of the layout that the allowed changes rework; the last two, 20 × 14,
        // lie inside the STRENGTH and VOICE PROTECT knob regions.
        const juce::Rectangle<int> textAreas[] {
            { 82, 10, 116, 14 }, { 82, 28, 116, 20 }, { 200, 9, 70, 16 }, { 664, 18, 110, 20 }, { 40, 60, 700, 22 },
            { 30, 108, 178, 20 }, { 238, 108, 290, 20 }, { 40, 154, 144, 36 }, { 40, 218, 144, 36 },
            { 28, 282, 172, 40 }, { 334, 422, 140, 18 }, { 534, 422, 140, 18 }, { 334, 442, 140, 18 },
            { 534, 442, 140, 18 }, { 36, 428, 152, 20 }, { 394, 363, 20, 14 }, { 594, 363, 20, 14 },
        };
    }

    TEST (WindowsScreenshots, MatchTheLinuxRendersRegionByRegion)
    {
        // Where Direct2D cannot start (both languages), and where it starts but Wine draws wrong.
        struct Set { const char* folder; std::vector<const char*> languages; };
        // The screenshots folder itself holds both languages; "wine-opengl" holds only English.
        const Set sets[] { { "", { "en", "ja" } }, { "wine-opengl", { "en" } } };

        // Starts at zero so that the first state with any larger difference replaces it, along
        // with the name and largestWhere.
        RegionDifference largest { editorRegions().front().name, 0.0, {} };
        juce::String largestWhere = "en narration";
        for (const auto& set : sets)
          for (const juce::String language : set.languages)
            for (const juce::String state : states)
            {
                SCOPED_TRACE ((juce::String (set.folder) + " " + language + " " + state).toStdString());
                const auto onLinux = linuxShot (language, state);
                const auto onWindows = windowsShot (language, state, set.folder);
                // Only "switching" may be absent, and only it is skipped; any other missing
                // screenshot fails below.
                if (state == "switching" && (! onLinux.isValid() || ! onWindows.isValid()))
                {
                    // Both tests leave this state out when the engine's library cannot start.
                    std::printf ("%s %s: not taken on %s\n", language.toRawUTF8(), state.toRawUTF8(),
                                 onLinux.isValid() ? "Windows" : "Linux");
                    continue;
                }
                // ASSERT ends the whole test at the first missing or mis-sized picture, not just
                // this state.
                ASSERT_TRUE (onLinux.isValid()) << "Linux render missing (the editor render tests make it)";
                ASSERT_TRUE (onWindows.isValid()) << "Windows screenshot missing (the Windows editor test takes it)";
                // compareRegions needs equal bounds.
                ASSERT_EQ (onWindows.getBounds(), onLinux.getBounds());

                const auto differences = compareRegions (onLinux, onWindows, editorRegions());
                // The region with the largest difference in this state, for the report line.
                const auto worst = *std::max_element (differences.begin(), differences.end(),
                                                      [] (auto& a, auto& b) { return a.difference < b.difference; });
                // Raw per-pixel counts without blur, used only for the printed report; pass or
                // fail rests on the region differences.
                int differing = 0, most = 0;
                for (int y = 0; y < onLinux.getHeight(); ++y)
                    for (int x = 0; x < onLinux.getWidth(); ++x)
                    {
                        const auto p = onLinux.getPixelAt (x, y), q = onWindows.getPixelAt (x, y);
                        const int d = std::max ({ std::abs (p.getRed() - q.getRed()), std::abs (p.getGreen() - q.getGreen()),
                                                  std::abs (p.getBlue() - q.getBlue()) });
                        differing += d > 0 ? 1 : 0;
                        most = std::max (most, d);
                    }
                std::printf ("%s%s%s %-13s largest region difference %5.2f (%s, tile at %s); %d pixels differ, by at most %d\n",
                             set.folder, *set.folder ? " " : "", language.toRawUTF8(), state.toRawUTF8(), worst.difference, worst.name,
                             worst.worstTile.getPosition().toString().toRawUTF8(), differing, most);
                // Every region is checked, not only the worst, so one run lists all regions over
                // the tolerance.
                for (const auto& d : differences)
                    EXPECT_LE (d.difference, regionTolerance) << d.name << ", tile " << d.worstTile.toString();
                if (worst.difference > largest.difference)
                {
                    largest = worst;
                    largestWhere = juce::String (set.folder) + " " + language + " " + state;
                }
            }
        std::printf ("largest region difference of all: %.2f (%s, %s) with the tolerance at %.1f\n",
                     largest.difference, largestWhere.toRawUTF8(), largest.name, regionTolerance);
    }

    TEST (WindowsScreenshots, TheFaultsTheComparisonIsForAreCaught)
    {
        struct Fault
        {
            const char* what;
            const char* language;
            const char* state;
            const char* region;
            std::function<void (juce::Image&)> make;
        };
        // Each fault is drawn into a Windows screenshot and must push its named region above the
        // tolerance; the rectangles are parts of that region in the layout.
        const Fault faults[] {
            { "caption \"Amount\" missing", "en", "narration", "STRENGTH caption",
              [] (auto& i) { eraseText (i, { 334, 442, 140, 18 }); } },
            { "caption 消す強さ missing", "ja", "narration", "STRENGTH caption",
              [] (auto& i) { eraseText (i, { 334, 442, 140, 18 }); } },
            { "second line of the mode status missing", "en", "vocal", "mode status",
              [] (auto& i) { eraseText (i, { 28, 302, 172, 24 }); } },
            { "version missing", "en", "narration", "version",
              [] (auto& i) { eraseText (i, { 200, 9, 70, 16 }); } },
            { "STRENGTH label in the wrong colour", "en", "narration", "STRENGTH label",
              [] (auto& i) { swapRedAndBlue (i, { 334, 422, 140, 18 }); } },
            { "lit LED in the wrong colour", "en", "bypass", "BYPASS button",
              [] (auto& i) { swapRedAndBlue (i, { 643, 19, 18, 18 }); } },
            { "spectrum's after curve in the wrong colour", "en", "spectrum-sine", "spectrum",
              [] (auto& i) { swapRedAndBlue (i, { 238, 140, 532, 170 }); } },
            { "BYPASS button two pixels to the right", "en", "narration", "BYPASS button",
              [] (auto& i) { shift (i, { 640, 10, 146, 36 }, 2, 0); } },
            { "STRENGTH knob two pixels down", "en", "narration", "STRENGTH knob",
              [] (auto& i) { shift (i, { 364, 330, 80, 80 }, 0, 2); } },
            { "VOCAL button two pixels up", "ja", "vocal", "VOCAL button",
              [] (auto& i) { shift (i, { 26, 206, 172, 54 }, 0, -2); } },
            { "tofu for the caption beside MODE", "ja", "narration", "MODE title",
              [] (auto& i) { tofu (i, { 72, 106, 90, 22 }); } },
            { "tofu for the NARRATION subtitle", "ja", "narration", "NARRATION button",
              [] (auto& i) { tofu (i, { 60, 174, 104, 17 }); } },
            { "tofu for the status text", "ja", "narration", "mode status",
              [] (auto& i) { tofu (i, { 28, 284, 172, 18 }); } },
            { "nothing painted (a black window)", "en", "narration", "backdrop",
              [] (auto& i) { i.clear (i.getBounds(), juce::Colours::black); } },
        };

        for (const auto& fault : faults)
        {
            SCOPED_TRACE (fault.what);
            const auto onLinux = linuxShot (fault.language, fault.state);
            auto faulty = windowsShot (fault.language, fault.state);
            ASSERT_TRUE (onLinux.isValid() && faulty.isValid());
            // createCopy gives the image its own pixel data before the fault is drawn into it.
            faulty = faulty.createCopy();
            fault.make (faulty);

            // The comparison is against the Linux render, so the fault adds to whatever the two
            // platforms already differ by.
            const double difference = differenceIn (compareRegions (onLinux, faulty, editorRegions()), fault.region);
            std::printf ("%-45s %s: %6.2f\n", fault.what, fault.region, difference);
            EXPECT_GT (difference, regionTolerance) << fault.region;
        }
    }

    TEST (WindowsScreenshots, TheStandaloneAppShowsTheEditor)
    {
        const auto screen = load (juce::File (BREVONIX_WINDOWS_SCREENSHOTS).getChildFile ("standalone-en.png"));
        const auto onLinux = linuxShot ("en", "narration");
        ASSERT_TRUE (screen.isValid()) << "the Windows editor test takes it";
        ASSERT_TRUE (onLinux.isValid());

        // The logo search also fails on a black or unpainted window, since no position then
        // matches.
        const auto at = findWindow (screen, onLinux);
        ASSERT_TRUE (at.has_value()) << "the editor is nowhere on the screen (a black or unpainted window)";
        // The reference bounds moved to the found corner cut an editor-sized picture out of the
        // screen.
        const auto editor = screen.getClippedImage (onLinux.getBounds() + *at).createCopy();

        const auto differences = compareRegions (onLinux, editor, editorRegions());
        const auto worst = *std::max_element (differences.begin(), differences.end(),
                                              [] (auto& a, auto& b) { return a.difference < b.difference; });
        std::printf ("standalone: the editor at %s, largest region difference %.2f (%s)\n",
                     at->toString().toRawUTF8(), worst.difference, worst.name);
        for (const auto& d : differences)
            EXPECT_LE (d.difference, regionTolerance) << d.name << ", tile " << d.worstTile.toString();
    }

    TEST (WindowsScreenshots, DifferencesOfRasterisationAreAllowed)
    {
        struct Allowed
        {
            const char* what;
            std::function<void (juce::Image&)> make;
        };
        // Each change is applied to every text area of the Linux render itself.
        const Allowed allowed[] {
            { "texts half a pixel to the right", [] (auto& i) { for (auto a : textAreas) halfPixelShift (i, a, false); } },
            { "texts half a pixel down", [] (auto& i) { for (auto a : textAreas) halfPixelShift (i, a, true); } },
            { "text edges heavier (coverage^0.8)", [] (auto& i) { for (auto a : textAreas) coverageGamma (i, a, 0.8f); } },
            { "text edges lighter (coverage^1.25)", [] (auto& i) { for (auto a : textAreas) coverageGamma (i, a, 1.25f); } },
        };

        for (const char* language : languages)
            for (const auto& change : allowed)
            {
                SCOPED_TRACE (juce::String (language) + ": " + change.what);
                const auto onLinux = linuxShot (language, "narration");
                // The change works on a copy, so onLinux stays the unaltered reference.
                auto changed = onLinux.createCopy();
                ASSERT_TRUE (changed.isValid());
                change.make (changed);

                // Compared with its own source, the difference comes from the change alone; every
                // region must stay within the tolerance.
                const auto differences = compareRegions (onLinux, changed, editorRegions());
                const auto worst = *std::max_element (differences.begin(), differences.end(),
                                                      [] (auto& a, auto& b) { return a.difference < b.difference; });
                std::printf ("%s %-36s largest region difference %5.2f (%s, tile at %s)\n", language, change.what, worst.difference, worst.name,
                             worst.worstTile.getPosition().toString().toRawUTF8());
                for (const auto& d : differences)
                    EXPECT_LE (d.difference, regionTolerance) << d.name;
            }
    }

    TEST (WindowsScreenshots, TheOtherLanguageIsCaught)
    {
        for (const char* state : { "narration", "vocal" })
        {
            SCOPED_TRACE (state);
            // The Japanese Linux render is compared with the English Windows screenshot: every
            // named text region must differ beyond the tolerance, so a picture in the wrong
            // language fails the first test.
            const auto japanese = linuxShot ("ja", state);
            const auto english = windowsShot ("en", state);
            ASSERT_TRUE (japanese.isValid() && english.isValid());
            const auto differences = compareRegions (japanese, english, editorRegions());
            for (const char* region : { "MODE title", "NARRATION button", "mode status", "STRENGTH caption" })
                EXPECT_GT (differenceIn (differences, region), regionTolerance) << region;
        }
    }
}
