#pragma once

#include "pipeline/FrameConstants.h"

#include <array>
#include <cstdint>

namespace brevonix::pipeline
{
    using ErbBandWidths = std::array<int32_t, numErbBands>;

    /** Bins per ERB band, lowest band first: 32 bands of at least 2 bins
        covering all 481 bins. */
    ErbBandWidths computeErbBandWidths();
}
