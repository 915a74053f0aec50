#include "host/ModelAssets.h"
#include "host/EngineHost.h"

namespace brevonix
{
    void writeModelAssets (EngineHost&)
    {
        // The models are not embedded yet.
    }
}
