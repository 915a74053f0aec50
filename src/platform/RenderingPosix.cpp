#include "Rendering.h"

namespace brevonix::platform
{
    bool acceleratedRendererCanStart()
    {
        return true;
    }
}
