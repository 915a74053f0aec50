#pragma once

// The eight C entry points of the DeepFilterNet library, as the engine host
// calls them. The library shipped beside the plug-in implements exactly these.
extern "C"
{
    typedef struct DFState DFState;

    typedef DFState* (*DfCreateFunction) (const char* modelArchivePath, float attenuationLimitDb, const char* logLevel);
    typedef int (*DfGetFrameLengthFunction) (DFState* state);
    typedef float (*DfProcessFrameFunction) (DFState* state, float* input, float* output);
    typedef void (*DfSetAttenLimFunction) (DFState* state, float attenuationLimitDb);
    typedef void (*DfSetPostFilterBetaFunction) (DFState* state, float beta);
    typedef char* (*DfNextLogMsgFunction) (DFState* state);
    typedef void (*DfFreeLogMsgFunction) (char* message);
    typedef void (*DfFreeFunction) (DFState* state);
}
