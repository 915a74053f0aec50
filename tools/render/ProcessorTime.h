#pragma once

namespace brevonix::render
{
    /** Seconds of CPU time this process has used so far, all threads together. */
    double processorSecondsUsed();
}
