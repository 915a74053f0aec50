#pragma once

#include "inference/NetworkStep.h"

namespace brevonix::pipeline
{
    /** The per-frame network step of a channel engine (see inference::NetworkStep). */
    using FrameNetworks = inference::NetworkStep;
}
