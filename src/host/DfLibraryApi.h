#pragma once

// The C entry points of the DeepFilterNet library, as the engine host calls
// them: the eight every such library has, and the optional entry points ours
// adds.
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

    // Optional: one frame of several states in one call (libraries without it
    // are driven frame by frame through the eight above).
    typedef int (*DfProcessFramesFunction) (DFState* const* states, int count, const float* const* inputs,
                                            float* const* outputs, float* lsnrOut);

    // Optional: returns a state to how df_create left it, without allocating
    // (libraries without it get a new state instead, where allocating is allowed).
    typedef void (*DfResetFunction) (DFState* state);

    // Optional: does ahead of time one step of the part of each state's next
    // frame that depends only on past frames, in a block that completes no
    // frame, so the block that completes one carries less; returns the steps
    // still to do before that frame. Changes no output.
    typedef int (*DfPrepareFramesFunction) (DFState* const* states, int count);
}
