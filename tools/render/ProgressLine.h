#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace brevonix::render
{
    /** The one progress line on stderr for the whole job: workers add what
        they have done, only the message thread draws, so the line is never
        garbled; report lines go above it. */
    class ProgressLine
    {
    public:
        ProgressLine (std::int64_t totalWork, bool enabled, bool& shown)
            : total (totalWork > 0 ? totalWork : 1), enabled (enabled), shown (shown) {}

        /** Any thread. */
        void add (std::int64_t work) noexcept { done.fetch_add (work, std::memory_order_relaxed); }

        /** The drawing thread only, from here on. */
        void draw (int filesDone, int files);
        void clear();
        void printAbove (const std::string& line);

    private:
        const std::int64_t total;
        const bool enabled;
        bool& shown;
        std::atomic<std::int64_t> done { 0 };
        int drawnPercent = -1;
        int drawnFiles = -1;
    };
}
