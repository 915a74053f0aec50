/*
 * Spaces 32 band edges evenly on the ERB scale from 0 to 24 kHz and rounds each edge to a 50 Hz
 * bin. A band narrower than 2 bins is widened, and the bins it borrowed are taken from the next
 * band.
 */
#include "pipeline/ErbBands.h"

#include <cmath>
#include <numeric>

namespace brevonix::pipeline
{
    ErbBandWidths computeErbBandWidths()
    {
        // Single precision throughout, so the edges round exactly as the
        // model's own band layout does.
        constexpr float erbScale = 9.265f;
        constexpr float frequencyFactor = 228.84552f;   // 24.7 * 9.265
        constexpr float nyquistInUnits = 104.87424f;    // 24000 / 228.84552
        constexpr float binSpacing = 50.0f;
        constexpr int minWidth = 2;

        const float low = erbScale * std::log1p (0.0f);
        const float high = erbScale * std::log1p (nyquistInUnits);
        // 0.03125 is 1/32, the distance between edges. low is 0.
        const float step = (high - low) * 0.03125f;

        ErbBandWidths widths {};
        int previousEdge = 0;
        int carry = 0;
        for (int i = 1; i <= numErbBands; ++i)
        {
            const float frequency = std::expm1 ((low + step * (float) i) / erbScale) * frequencyFactor;
            // 48000 / 960 gives 50 Hz per bin, and the last edge lands on bin 480.
            const int edge = (int) std::lround (frequency / binSpacing);
            // Example: edges 0, 1, 3 give a width of 1, widened to 2 with carry 1, then 3 − 1 − 1
            // = 1, widened again.
            int width = edge - previousEdge - carry;
            if (width < minWidth)
            {
                carry = minWidth - width;
                width = minWidth;
            }
            else
            {
                carry = 0;
            }
            widths[(size_t) (i - 1)] = width;
            // Keeps the rounded edge rather than the widened one, so the carry holds the lead.
            previousEdge = edge;
        }

        widths.back() += 1;   // 481 bins, not 480

        // Widths sum to 480 plus the carry left after the last band, so this trim takes only that
        // carry off.
        const int total = std::accumulate (widths.begin(), widths.end(), 0);
        if (total > numBins)
            widths.back() -= total - numBins;

        return widths;
    }
}
