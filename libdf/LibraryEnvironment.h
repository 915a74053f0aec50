#pragma once

#include "inference/OrtApi.h"

namespace brevonix::df
{
    /** The inference runtime environment every state of this library shares,
        created on first use (after the runtime beside this library has been
        loaded) and kept until the process ends. Null when the runtime is
        missing or the environment cannot be created; never throws. */
    const Ort::Env* libraryEnvironment() noexcept;
}
