#pragma once

#include <string>

namespace brevonix
{
    class EngineHost;

    /** Writes the embedded model files where the engines can open them, hands
        the archive path to the engine host's model slots and builds the
        streaming engines. Failures go unnoticed here: the paths that need a
        missing file simply stay unavailable. */
    void writeModelAssets (EngineHost& engineHost);

    /** Where the model files live. On POSIX a folder only this user can
        reach ($XDG_RUNTIME_DIR/brevonix, else ~/.cache/brevonix), created
        with mode 0700; a candidate owned by another user, writable by others
        or not a real directory is refused. Elsewhere the user's temporary
        folder. Empty when no usable folder exists. */
    std::string modelFolder();

    /** True when path is a directory (not a link) owned by this user and not
        writable by group or others. Always true where files have no owner. */
    bool isPrivateFolder (const std::string& path);

    /** The four model files written by writeModelFiles. */
    struct ModelFiles
    {
        std::string archive, encoder, erbDecoder, dfDecoder;
        int filesWritten = 0;   // files (re)written by this call
    };

    /** Writes every model file of folder that is missing, not a regular file
        or not exactly the embedded bytes (checked against their SHA-256, made
        when the build embedded them). Each name carries the first 16 hex
        digits of that digest ("brevonix_enc_stream-<digest>.onnx"), so
        installed versions with other models keep files of their own. Each
        write goes to a temporary file in the same folder that is flushed to
        the disk and then replaces the target, so no reader sees half a file,
        not even after a crash. */
    ModelFiles writeModelFiles (const std::string& folder);
}
