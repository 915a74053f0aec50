/*
 * Builds test file paths from directory macros the build supplies, and gives every test in the
 * binary one shared inference environment, created only after the runtime has loaded.
 */
#pragma once

#include "inference/InferenceRuntime.h"

#include <string>

// Locations handed in by the build.
namespace brevonix::test
{
    inline std::string derivedPath (const std::string& file)  { return std::string (BREVONIX_TEST_NETWORK_DIR) + "/" + file; }
    inline std::string probePath (const std::string& file)    { return std::string (BREVONIX_TEST_NETWORK_DIR) + "/probe/" + file; }
    inline std::string officialPath (const std::string& file) { return std::string (BREVONIX_TEST_MODEL_DIR) + "/" + file; }
    inline std::string audioPath (const std::string& file)    { return std::string (BREVONIX_TEST_AUDIO_DIR) + "/" + file; }

    /** The runtime (loaded once) and one environment for the whole test binary. */
    inline const Ort::Env& testEnvironment()
    {
        // This static is set on the first call only, so a failed load is never retried: every
        // later call throws again, and the environment below is never created.
        static const bool loaded = inference::loadInferenceRuntimeFrom (BREVONIX_TEST_ORT_RUNTIME);
        if (! loaded)
            throw std::runtime_error ("inference runtime not loadable");
        // Because it follows the throw, this is reached only once the runtime has loaded, and it
        // is built once on the first successful call.
        static const Ort::Env env = inference::createInferenceEnvironment();
        return env;
    }
}
