/*
 * Reports on this platform that accelerated rendering can always start, with an always empty
 * reason.
 */
#include "Rendering.h"

namespace brevonix::platform
{
    const std::string& whyAcceleratedRendererCannotStart()
    {
        static const std::string nothing;
        return nothing;
    }

    bool acceleratedRendererCanStart()
    {
        return true;
    }
}
