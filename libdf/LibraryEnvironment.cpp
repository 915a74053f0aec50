#include "LibraryEnvironment.h"
#include "inference/InferenceRuntime.h"

#include <mutex>

namespace brevonix::df
{
    const Ort::Env* libraryEnvironment() noexcept
    {
        static std::mutex creation;
        // Deliberately never released: states may be freed during process
        // exit, after the runtime library has gone.
        static Ort::Env* environment = nullptr;

        try
        {
            const std::lock_guard<std::mutex> lock (creation);
            if (environment == nullptr && inference::loadInferenceRuntime())
                environment = new Ort::Env (inference::createInferenceEnvironment());
            return environment;
        }
        catch (...)
        {
            return nullptr;
        }
    }
}
