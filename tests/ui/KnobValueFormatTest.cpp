/*
 * Table-driven checks of formatKnobValue, which turns a value into text according to a format code
 * and, for the percentage formats, the range, and of knobEditorInitialText, which gives the inline
 * editor's starting text. Each row holds format, value, minimum, maximum and the expected text;
 * the group comments give each format's rule and the rows pin down its rounding and clamping
 * edges.
 */
#include <gtest/gtest.h>

#include "ui/controls/KnobValueFormat.h"

namespace brevonix
{
namespace
{
    struct FormatCase
    {
        int format;
        double value, minimum, maximum;
        const char* text;
    };

    // Worked rows: format 7 maps 0 in -1..1 to (0 + 1) / 2 = 50% and gives 0% for the empty range
    // 5..5; format 8 measures 50 against 200 as +25% and -50 against -100 as -50%; format 4 keeps
    // two decimals for 9.996 and shows "10.00 Hz"; format 6 clamps -3 to "1/1" and 12 to "1/16T".
    const FormatCase formatCases[] {
        // 0: whole numbers when within 0.05, else one decimal
        { 0, 50.0, 0, 100, "50" },      { 0, 50.04, 0, 100, "50" },     { 0, 50.06, 0, 100, "50.1" },
        { 0, 49.96, 0, 100, "50" },     { 0, 12.5, 0, 100, "12.5" },
        { 0, -2.5, -10, 10, "-2.5" },   { 0, 0.0, 0, 100, "0" },
        // 1, 2: rounded halves away from zero
        { 1, 12.5, 0, 100, "13 ms" },   { 1, 12.4, 0, 100, "12 ms" },   { 1, -0.5, -10, 10, "-1 ms" },
        { 2, 74.5, 0, 100, "75 %" },    { 2, 0.0, 0, 100, "0 %" },
        // 3: signed decibels
        { 3, 0.0, -12, 12, "0.0 dB" },  { 3, 2.0, -12, 12, "+2.0 dB" }, { 3, -3.26, -12, 12, "-3.3 dB" },
        { 3, 0.04, -12, 12, "+0.0 dB" },
        // 4: hertz
        { 4, 9.994, 0, 100, "9.99 Hz" }, { 4, 10.4, 0, 100, "10 Hz" },  { 4, 10.0, 0, 100, "10 Hz" },
        { 4, 9.996, 0, 100, "10.00 Hz" }, { 4, 250.5, 0, 1000, "251 Hz" },
        // 5: two decimals
        { 5, 0.5, 0, 1, "0.50" },       { 5, 1.0 / 3.0, 0, 1, "0.33" },
        // 6: note values, clamped
        { 6, 3.4, 0, 8, "1/4" },        { 6, 12.0, 0, 8, "1/16T" },     { 6, -3.0, 0, 8, "1/1" },
        { 6, 0.0, 0, 8, "1/1" },        { 6, 2.0, 0, 8, "1/4D" },       { 6, 6.5, 0, 8, "1/16" },
        // 7: share of the range
        { 7, 25.0, 0, 100, "25%" },     { 7, 0.0, -1, 1, "50%" },       { 7, 5.0, 5, 5, "0%" },
        { 7, 1.006, 1, 2, "1%" },
        // 8: signed share of the larger end
        { 8, 50.0, -100, 200, "+25%" }, { 8, -50.0, -100, 200, "-50%" }, { 8, 0.0, -100, 100, "0%" },
        { 8, 0.2, 0, 100, "0%" },       { 8, -5.0, 0, 100, "0%" },      { 8, 5.0, -10, 0, "0%" },
        // any other: one decimal
        { 9, 3.14159, 0, 10, "3.1" },   { -1, 2.0, 0, 10, "2.0" },
    };
}

TEST (KnobValueFormat, TabledTexts)
{
    for (auto& c : formatCases)
        EXPECT_EQ (formatKnobValue (c.format, c.value, c.minimum, c.maximum), juce::String (c.text))
            << "format " << c.format << ", value " << c.value;
}

TEST (KnobValueFormat, EditorInitialText)
{
    struct Case { double value; const char* text; };
    const Case cases[] { { 50.0, "50" }, { 50.04, "50" }, { 50.06, "50.1" }, { 73.0, "73" }, { 12.3, "12.3" },
                         { 99.96, "100" }, { 0.0, "0" }, { 0.5, "0.5" } };
    // Values within 0.05 of a whole number lose their decimal, so 99.96 gives "100" while 12.3
    // keeps "12.3".
    for (auto& c : cases)
        EXPECT_EQ (knobEditorInitialText (c.value), juce::String (c.text)) << c.value;
}
}
