#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace brevonix::test
{
    /** One part of the window compared on its own: a text, a control or a panel. */
    struct Region
    {
        const char* name;
        juce::Rectangle<int> area;
    };

    /** The regions of the 800 x 488 editor: every text, control and panel of its fixed layout. */
    const std::vector<Region>& editorRegions();

    struct RegionDifference
    {
        const char* name;
        double difference;
        juce::Rectangle<int> worstTile;
    };

    /** How far a picture of the window is from a reference picture, region by region.

        Both pictures are blurred by a Gaussian of one pixel's standard deviation, which keeps
        the shape and colour of a control or a glyph but evens out how its edges fall on the
        pixel grid. A pixel then differs by how far each colour channel lies outside the range
        the other picture has within half a pixel of it (its value and the midpoints towards
        its neighbours), both ways, the largest of the three channels (0 to 255): glyphs placed
        half a pixel apart cost nothing, a missing, recoloured or moved one costs its contrast.
        A region's difference is the mean over its worst 12 x 12 tile (about one glyph), so a
        small fault in a large region is not averaged away. */
    std::vector<RegionDifference> compareRegions (const juce::Image& reference, const juce::Image& candidate,
                                                  const std::vector<Region>& regions);

    /** Largest region difference a faithful picture of the same state may have. Set between
        what the test's rasterisation differences cost (texts half a pixel off, their
        anti-aliased edges weighted by coverage^0.8 or ^1.25: at most 3.9) and what the
        smallest of its faults costs (the BYPASS button two pixels off: 8.9; a missing
        version text, tofu for a short caption: 15 and more). The Windows screenshots under
        Wine need none of it so far: they match the Linux renders pixel for pixel, both being
        drawn by the framework's software renderer from the same embedded fonts. */
    constexpr double regionTolerance = 6.0;
}
