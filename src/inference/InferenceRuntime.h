#pragma once

#include "OrtApi.h"

#include <string>

// Run-time loading of the inference runtime library and the objects every
// user of it shares. The library is opened once per process and never
// unloaded; the wrapper classes of this module become usable afterwards.
namespace brevonix::inference
{
    /** Loads the runtime library that sits beside the module (plug-in or
        library) containing this code and installs its API table (version 23)
        into the wrapper classes. Only the first call of the process, of this
        function or of loadInferenceRuntimeFrom, does work; every call returns
        its outcome. Safe from any thread. */
    bool loadInferenceRuntime();

    /** As loadInferenceRuntime, but from an explicit library path (tools and
        tests that do not live beside the runtime). Whichever loader runs
        first in the process decides the outcome. */
    bool loadInferenceRuntimeFrom (const std::string& runtimePath);

    /** True once the API table is installed. */
    bool inferenceRuntimeLoaded() noexcept;

    /** Full path of the runtime library beside this module; empty when the
        module's own path is unknown. */
    std::string runtimePathBesideThisModule();

    /** The process's runtime environment: logging level warning, log
        identifier "brevonix_vocal". Requires a loaded runtime; a runtime
        failure is thrown as Ort::Exception. */
    Ort::Env createInferenceEnvironment();

    /** The environment this module's shared sessions run in (see
        SessionCache), created on first use after the runtime beside this
        module has been loaded, and kept until the process ends. Null when
        the runtime is missing or the environment cannot be created; never
        throws. */
    const Ort::Env* processEnvironment() noexcept;

    /** A UTF-8 path in the runtime's native path form (wide characters on
        Windows, unchanged elsewhere). */
    std::basic_string<ORTCHAR_T> toRuntimePath (const std::string& utf8Path);
}
