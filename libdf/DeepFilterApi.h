#pragma once

// The C interface of the DeepFilterNet library: one opaque state per audio
// channel, 480-sample frames at 48 kHz, output delayed by 1440 samples.
// No entry point throws; a bad call returns null or does nothing.

#if defined (_WIN32)
 #define DF_API __declspec (dllexport)
#else
 #define DF_API __attribute__ ((visibility ("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DFState DFState;

/** Reads the model archive (gzip tar holding config.ini, enc.onnx,
    erb_dec.onnx, df_dec.onnx) and builds a state. Null on any failure. */
DF_API DFState* df_create (const char* modelArchivePath, float attenuationLimitDb, const char* logLevel);

/** Samples per frame (480). */
DF_API int df_get_frame_length (DFState* state);

/** Denoises one frame; returns the frame's local SNR estimate in dB. */
DF_API float df_process_frame (DFState* state, float* input, float* output);

/** Most attenuation allowed, in dB; 100 or more removes the limit. */
DF_API void df_set_atten_lim (DFState* state, float attenuationLimitDb);

/** Strength of the perceptual post-filter on the band gains; 0 switches it off. */
DF_API void df_set_post_filter_beta (DFState* state, float beta);

/** This library keeps no log: always null. */
DF_API char* df_next_log_msg (DFState* state);
DF_API void df_free_log_msg (char* message);

DF_API void df_free (DFState* state);

/** Optional beyond the eight above: one frame of each of count states (the
    channels of one stream, say), with the same results as df_process_frame
    on each in turn; states made from the same model archive are run two at a
    time through one pass of the networks, which costs little more than one.
    inputs[i] and outputs[i] are states[i]'s frame; lsnrOut, when not null,
    receives count local SNR estimates. Returns the number of frames
    processed: count, or 0 when an argument is null or count is negative. */
DF_API int df_process_frames (DFState* const* states, int count, const float* const* inputs, float* const* outputs,
                              float* lsnrOut);

/** Optional too: returns the state to how df_create left it (the next frame
    starts a new stream), for a host that starts playing afresh. Allocates
    nothing, so it may be called where a new state could not be made. */
DF_API void df_reset (DFState* state);

/** Optional too: does ahead of time one step of the part of each state's next
    frame that depends only on the frames before it (the recurrent layers'
    products, the deep-filter pathway's older frames), so that the call that
    completes the frame carries less: for a host with blocks to spare between
    frames, which calls it once or more per spare block. Returns how many
    steps are still to do before the next frame (the most of any state); the
    frame does those itself. Changes no output and allocates nothing; states
    made from the same archive are taken two at a time through one read of
    the weights. */
DF_API int df_prepare_frames (DFState* const* states, int count);

#ifdef __cplusplus
}
#endif
