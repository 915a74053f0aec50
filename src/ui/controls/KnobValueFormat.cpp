/*
 * Turns a knob value into display text by format index. whole is built on lround, so halves round
 * away from zero.
 */
#include "ui/controls/KnobValueFormat.h"

#include <cmath>

namespace brevonix
{
    namespace
    {
        juce::String whole (double v) { return juce::String ((juce::int64) std::lround (v)); }
    }

    juce::String knobEditorInitialText (double v)
    {
        // For example, 2.96 is within 0.05 of 3 and shows 3, while 2.94 shows 2.9.
        if (std::abs (v - std::round (v)) < 0.05)
            return whole (v);
        return juce::String (v, 1);
    }

    juce::String formatKnobValue (int valueFormat, double v, double minimum, double maximum)
    {
        switch (valueFormat)
        {
            case 0: return knobEditorInitialText (v);
            case 1: return whole (v) + " ms";
            case 2: return whole (v) + " %";
            // Only positive values get a plus, so 0 reads 0.0 dB.
            case 3: return (v > 0.0 ? "+" : "") + juce::String (v, 1) + " dB";
            // Values of 10 Hz and up show as whole numbers and lower ones with two decimals, so
            // 9.5 gives 9.50 Hz.
            case 4: return v >= 10.0 ? whole (v) + " Hz" : juce::String (v, 2) + " Hz";
            case 5: return juce::String (v, 2);
            case 6:
            {
                static const char* const names[] { "1/1", "1/2", "1/4D", "1/4", "1/8D", "1/8", "1/8T", "1/16", "1/16T" };
                // The value is rounded, then clamped to the nine names, so 2.4 picks 1/4D and
                // out-of-range values pick an end name.
                const auto index = juce::jlimit<long> (0, 8, std::lround (v));
                return names[index];
            }
            case 7:
            {
                const auto span = maximum - minimum;
                if (span <= 1e-9)
                    return "0%";
                // Shows the position within the range: with min 20 and max 120, a value of 70
                // gives 50%.
                return whole ((v - minimum) / span * 100.0) + "%";
            }
            case 8:
            {
                double p = 0.0;
                // Bipolar: positive values scale by the maximum, negative ones by the minimum's
                // size. With −50..100, −25 gives −50% and 50 gives +50%.
                if (v >= 0.0 && maximum > 1e-9)
                    p = v / maximum * 100.0;
                else if (v < 0.0 && minimum < -1e-9)
                    p = v / std::abs (minimum) * 100.0;
                const auto rounded = std::lround (p);
                return (rounded > 0 ? "+" : "") + juce::String ((juce::int64) rounded) + "%";
            }
            default: return juce::String (v, 1);
        }
    }
}
