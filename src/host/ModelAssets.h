#pragma once

namespace brevonix
{
    class EngineHost;

    /** Writes the embedded model files where the engines can open them, hands
        the archive path to the engine host's model slots and builds the
        streaming engines. Failures go unnoticed here: the paths that need a
        missing file simply stay unavailable. */
    void writeModelAssets (EngineHost& engineHost);
}
