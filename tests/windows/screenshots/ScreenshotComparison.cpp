/*
 * Scores how far a candidate picture of the editor window lies from a reference, region by region.
 * planesOf turns each image into premultiplied float planes, blurred smooths them, and
 * compareRegions computes a per-pixel difference that forgives half-pixel displacement, stores it
 * in a summed-area table, and gives each region the highest mean over 12 × 12 tiles on a grid with
 * a 3-pixel step. editorRegions supplies the fixed rectangles of the 800 × 488 layout. Both
 * pictures must have the same bounds.
 */
#include "ScreenshotComparison.h"

#include <algorithm>
#include <cmath>

namespace brevonix::test
{
    namespace
    {
        // About one glyph of the window's 12 to 14 pixel texts.
        constexpr int tileSize = 12;
        // Tile origins lie on multiples of 3, so neighbouring tiles overlap by 9 pixels and any 12
        // × 12 window in a region is at most 2 pixels off a tested tile in each direction.
        constexpr int tileStep = 3;

        /** Red, green and blue of every pixel as floats, composed over black. */
        struct Planes
        {
            int width = 0, height = 0;
            std::vector<float> rgb;

            // Pixels are stored row by row with 3 floats each, so (x, y) starts at 3 × (y × width
            // + x); with width 800, (10, 2) starts at 4830. The size_t casts keep the product from
            // overflowing int.
            float* at (int x, int y) { return rgb.data() + 3 * ((size_t) y * (size_t) width + (size_t) x); }
            const float* at (int x, int y) const { return rgb.data() + 3 * ((size_t) y * (size_t) width + (size_t) x); }
        };

        Planes planesOf (const juce::Image& image)
        {
            Planes p { image.getWidth(), image.getHeight(), {} };
            p.rgb.resize (3 * (size_t) p.width * (size_t) p.height);
            const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
            for (int y = 0; y < p.height; ++y)
                for (int x = 0; x < p.width; ++x)
                {
                    const auto c = pixels.getPixelColour (x, y);
                    const float alpha = c.getFloatAlpha();
                    auto* out = p.at (x, y);
                    // Multiplying by alpha composes over black: (200, 100, 50) at alpha 0.5
                    // becomes (100, 50, 25), and fully transparent pixels of any colour become
                    // equal.
                    out[0] = c.getRed() * alpha;
                    out[1] = c.getGreen() * alpha;
                    out[2] = c.getBlue() * alpha;
                }
            return p;
        }

        /** Gaussian blur with a standard deviation of one pixel, edges repeated. */
        Planes blurred (const Planes& in)
        {
            // Taps beyond three standard deviations are dropped.
            constexpr int radius = 3;
            float kernel[2 * radius + 1];
            float sum = 0.0f;
            for (int i = -radius; i <= radius; ++i)
                sum += kernel[i + radius] = std::exp (-0.5f * (float) (i * i));
            // After dividing by the sum the weights add up to 1, so a flat area keeps its value;
            // the centre weight becomes about 0.40.
            for (auto& k : kernel)
                k /= sum;

            // One one-dimensional pass along (dx, dy); clamping the coordinate repeats the edge
            // pixel for taps that fall outside the picture.
            const auto pass = [&] (const Planes& source, int dx, int dy)
            {
                // The output starts at zero because the taps accumulate into it.
                Planes out { source.width, source.height, std::vector<float> (source.rgb.size(), 0.0f) };
                for (int y = 0; y < source.height; ++y)
                    for (int x = 0; x < source.width; ++x)
                    {
                        auto* o = out.at (x, y);
                        for (int i = -radius; i <= radius; ++i)
                        {
                            const auto* s = source.at (std::clamp (x + i * dx, 0, source.width - 1),
                                                       std::clamp (y + i * dy, 0, source.height - 1));
                            for (int c = 0; c < 3; ++c)
                                o[c] += kernel[i + radius] * s[c];
                        }
                    }
                return out;
            };
            // The Gaussian is separable, so a horizontal and then a vertical 7-tap pass equal one
            // 7 × 7 blur at 14 taps per pixel instead of 49.
            return pass (pass (in, 1, 0), 0, 1);
        }
    }

    const std::vector<Region>& editorRegions()
    {
        // Built once on the first call; each rectangle is x, y, width, height. Panels and the
        // backdrop contain smaller controls, so a fault in a control also counts in them.
        static const std::vector<Region> regions {
            { "logo", { 14, 8, 60, 40 } },
            { "maker name", { 80, 8, 120, 18 } },
            { "title", { 80, 26, 120, 24 } },
            { "version", { 198, 8, 74, 18 } },
            { "BYPASS button", { 640, 10, 146, 36 } },
            { "info bar", { 14, 54, 772, 34 } },
            { "MODE title", { 26, 104, 184, 26 } },
            { "NARRATION button", { 26, 142, 172, 54 } },
            { "VOCAL button", { 26, 206, 172, 54 } },
            { "mode status", { 26, 276, 172, 60 } },
            { "mode panel", { 14, 100, 196, 374 } },
            { "SPECTRUM title", { 234, 104, 300, 26 } },
            { "spectrum", { 238, 140, 532, 170 } },
            { "STRENGTH knob", { 364, 330, 80, 80 } },
            { "VOICE PROTECT knob", { 564, 330, 80, 80 } },
            { "STRENGTH label", { 334, 422, 140, 18 } },
            { "VOICE PROTECT label", { 534, 422, 140, 18 } },
            { "STRENGTH caption", { 334, 442, 140, 18 } },
            { "VOICE PROTECT caption", { 534, 442, 140, 18 } },
            { "subtitle plate", { 26, 418, 172, 40 } },
            { "spectrum panel", { 222, 100, 564, 374 } },
            { "backdrop", { 0, 0, 800, 488 } },
        };
        return regions;
    }

    std::vector<RegionDifference> compareRegions (const juce::Image& reference, const juce::Image& candidate,
                                                  const std::vector<Region>& regions)
    {
        // Checked only in debug builds; everything below indexes b with a's width and height.
        jassert (reference.getBounds() == candidate.getBounds());
        const auto a = blurred (planesOf (reference));
        const auto b = blurred (planesOf (candidate));
        const int w = a.width, h = a.height;

        // How far a pixel's value lies outside the range of the values the other picture has
        // within half a pixel of the same place (its own value and the midpoints towards
        // its eight neighbours): content moved by up to half a pixel costs nothing.
        const auto outside = [w, h] (const Planes& p, const Planes& q, int x, int y, int c)
        {
            const float centre = q.at (x, y)[c];
            float lo = centre, hi = centre;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                {
                    // A neighbour past the edge is clamped to the edge pixel, so the midpoint
                    // towards it equals the centre.
                    const float v = 0.5f * (centre + q.at (std::clamp (x + dx, 0, w - 1), std::clamp (y + dy, 0, h - 1))[c]);
                    lo = std::min (lo, v);
                    hi = std::max (hi, v);
                }
            const float v = p.at (x, y)[c];
            // Example: a centre of 100 with neighbours from 60 to 140 gives midpoints from 80 to
            // 120, so the range is [80, 120]; a value of 130 costs 10 and 110 costs 0.
            return std::max ({ 0.0f, v - hi, lo - v });
        };

        // Summed-area table of the per-pixel differences, for the tile means.
        std::vector<double> sums ((size_t) (w + 1) * (size_t) (h + 1), 0.0);
        // The table has an extra zero row and column, so sumAt(x, y) holds the total of all pixels
        // left of x and above y.
        const auto sumAt = [&] (int x, int y) -> double& { return sums[(size_t) y * (size_t) (w + 1) + (size_t) x]; };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                double d = 0.0;
                for (int c = 0; c < 3; ++c)
                    d = std::max ({ d, (double) outside (a, b, x, y, c), (double) outside (b, a, x, y, c) });
                // The total up to (x+1, y+1) is this pixel plus the totals to the left and above,
                // minus their overlap, which both include.
                sumAt (x + 1, y + 1) = d + sumAt (x, y + 1) + sumAt (x + 1, y) - sumAt (x, y);
            }
        const auto meanOver = [&] (juce::Rectangle<int> r)
        {
            // Inclusion–exclusion gives the total over r in four lookups, whatever its size.
            const double total = sumAt (r.getRight(), r.getBottom()) - sumAt (r.getX(), r.getBottom())
                               - sumAt (r.getRight(), r.getY()) + sumAt (r.getX(), r.getY());
            return total / (double) (r.getWidth() * r.getHeight());
        };

        // Tiles lie on one grid for the whole picture, so a tile has the same difference in
        // every region that holds it; a region narrower than a tile is one tile itself.
        const auto origins = [] (int start, int length, int tile)
        {
            std::vector<int> result;
            // The first origin is start rounded up to a multiple of tileStep. For start 14, length
            // 60 and tile 12 the origins are 15, 18, …, 60, the last being the largest with o + 12
            // ≤ 74.
            for (int o = (start + tileStep - 1) / tileStep * tileStep; o + tile <= start + length; o += tileStep)
                result.push_back (o);
            if (result.empty())
                result.push_back (start);
            return result;
        };

        std::vector<RegionDifference> result;
        for (const auto& region : regions)
        {
            // Clipping to the picture keeps every tile inside the summed-area table.
            const auto area = region.area.getIntersection ({ w, h });
            // A region thinner than 12 pixels uses its full extent in that direction.
            const int tw = std::min (tileSize, area.getWidth()), th = std::min (tileSize, area.getHeight());
            RegionDifference worst { region.name, 0.0, {} };
            for (int y : origins (area.getY(), area.getHeight(), th))
                for (int x : origins (area.getX(), area.getWidth(), tw))
                {
                    const juce::Rectangle<int> tile { x, y, tw, th };
                    const double d = meanOver (tile);
                    // The empty-tile test lets the first tile win even at difference 0, so
                    // worstTile always names a tile.
                    if (d > worst.difference || worst.worstTile.isEmpty())
                        worst = { region.name, d, tile };
                }
            result.push_back (worst);
        }
        return result;
    }
}
