#pragma once

#include "NetworkShapes.h"

#include <array>

namespace brevonix::df::engine
{
    /** Everything one stream (audio channel) of the networks keeps: the
        convolutions' time context, the GRUs' hidden states, and every
        intermediate of a frame. One block, allocated once with the stream;
        a frame writes only into it. */
    struct alignas (64) StreamState
    {
        static constexpr int C = shapes::channels;
        static constexpr int H = shapes::hidden;

        // Carried from frame to frame. Feature windows hold the oldest frame
        // first, each row with a zero column at both ends (the convolutions'
        // frequency padding). Convolution outputs are [frequency][channel].
        float erbWindow[shapes::featureFrames][shapes::erbBands + 2];
        float specWindow[2][shapes::featureFrames][shapes::dfBins + 2];
        // The encoder's c0 of the four frames before the next one, channel-major
        // ([channel][bin]: the c0 pathway reads every bin of a channel at
        // once), in a ring; c0HistoryNext is the slot the next one goes to.
        float c0History[shapes::dfOrder - 1][C][shapes::dfBins];
        int c0HistoryNext;
        float hEnc[H];
        float hErb[2][H];
        float hDf[2][H];

        // Work for the next frame done ahead of it, one step per call of
        // FrameEngine::prepare: the GRUs' recurrent products R h + Rb of the
        // states above (steps 0 … 4), then the c0 pathway's sum over the four
        // frames before it (step 5: last frame's c0 into the history, then
        // the sum into pathway5). aheadSteps counts the
        // steps done; the frame does the rest and sets it back to zero.
        float recurrent[shapes::gruCount][shapes::gates];
        int aheadSteps;

        // One frame's intermediates.
        float taps[shapes::dfBins][18];          // the first convolutions' inputs, a row of taps per position
        float e0[shapes::e0Width][C];
        float e1[shapes::e1Width][C];
        float e2[shapes::e2Width][C];
        float e3[shapes::e3Width][C];
        float c0[shapes::dfBins][C];              // df_conv0's output; read again by the next frame's step ahead
        float depthwise[shapes::dfBins][C];
        float dfConv1[shapes::dfConv1Width][C];   // frequency-major: the linear layer's input as it stands
        float embIn[shapes::wide];
        float gruIn[H];
        float gx[shapes::gates];
        float hEncNew[H];
        float hErbNew[2][H];
        float hDfNew[2][H];
        float embWide[shapes::wide];
        float lsnrSum;
        float dec[H];
        float decWide[shapes::e3Width][C];        // the decoder's embedding, [frequency][channel]
        float up8[shapes::e3Width][C];
        float y8[shapes::e3Width][C];
        float up16[shapes::e1Width][C];
        float y16[shapes::e1Width][C];
        float y32[shapes::e0Width][C];
        float gainTaps[shapes::erbBands][16];     // each band's three conv0_out taps
        float skip[H];
        float dfOut[shapes::coefCount];
        float pathwayHistory[shapes::pathwayChannels][shapes::dfBins];
        float pathway5[shapes::dfBins][16];
        float pathway[shapes::dfBins][16];

        // Results of the last frame.
        float gains[shapes::erbBands];
        float coefs[shapes::coefCount];
        float lsnr;

        /** Zero context and states: the next frame is a stream's first. */
        void reset() noexcept;
    };
}
