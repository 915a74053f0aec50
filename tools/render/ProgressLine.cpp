/*
 * Draws a 40-character bar on stderr and redraws it in place after a carriage return. It blanks
 * the bar before report lines are printed, so the two never mix.
 */
#include "ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace brevonix::render
{
    void ProgressLine::draw (int filesDone, int files)
    {
        if (! enabled)
            return;
        // Clamped at 1 in case more work is added than the total; the constructor keeps total at
        // least 1.
        const double fraction = std::min (1.0, (double) done.load (std::memory_order_relaxed) / (double) total);
        const int percent = (int) (fraction * 100 + 0.5);
        // Redraws only when the percent or the file count changes.
        if (shown && percent == drawnPercent && filesDone == drawnFiles)
            return;

        const int width = 40;
        const int filled = (int) (fraction * width + 0.5);
        const std::string bar ((size_t) filled, '#');
        if (files > 1)
            std::fprintf (stderr, "\r[%-*s] %3d%%  %d/%d files", width, bar.c_str(), percent, filesDone, files);
        else
            std::fprintf (stderr, "\r[%-*s] %3d%%", width, bar.c_str(), percent);
        std::fflush (stderr);
        shown = true;
        drawnPercent = percent;
        drawnFiles = filesDone;
    }

    void ProgressLine::clear()
    {
        // Overwrites the bar with 70 spaces and returns to the line's start.
        if (shown)
            std::fprintf (stderr, "\r%70s\r", "");
        shown = false;
    }

    void ProgressLine::printAbove (const std::string& line)
    {
        clear();
        std::fprintf (stderr, "%s\n", line.c_str());
    }
}
