#pragma once

// The runtime is never linked: its function table is fetched at run time
// (see InferenceRuntime.h), so the wrapper classes must not initialise
// themselves statically. Include the wrapper only through this header.
#ifndef ORT_API_MANUAL_INIT
 #define ORT_API_MANUAL_INIT
#endif
#include <onnxruntime_cxx_api.h>
