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
        // frequency padding).
        float erbWindow[shapes::featureFrames][shapes::erbBands + 2];
        float specWindow[2][shapes::featureFrames][shapes::dfBins + 2];
        float c0Ring[shapes::dfOrder][C][shapes::dfBins];   // the encoder's c0 of the last five frames
        int c0Newest;
        float hEnc[H];
        float hErb[2][H];
        float hDf[2][H];

        // The GRUs' recurrent products R h + Rb of the states above, made
        // ahead of the frame when recurrentReady.
        float recurrent[shapes::gruCount][shapes::gates];
        bool recurrentReady;

        // One frame's intermediates.
        float e0[C][shapes::e0Width];
        float e1[C][shapes::e1Width];
        float e2[C][shapes::e2Width];
        float e3[C][shapes::e3Width];
        float depthwise[C][shapes::dfBins];
        float wideConv[C][shapes::dfBins];
        float dfConv1[C][shapes::dfConv1Width];
        float flat[C * shapes::dfConv1Width];
        float embIn[shapes::wide];
        float gruIn[H];
        float gx[shapes::gates];
        float hEncNew[H];
        float hErbNew[2][H];
        float hDfNew[2][H];
        float embWide[shapes::wide];
        float lsnrSum;
        float dec[H];
        float decWide[shapes::wide];
        float up8[C][shapes::e3Width];
        float y8[C][shapes::e3Width];
        float up16[C][shapes::e1Width];
        float y16[C][shapes::e1Width];
        float up32[C][shapes::e0Width + 2];   // zero column at both ends for the output convolution
        float y32[C][shapes::e0Width];
        float skip[H];
        float dfOut[shapes::coefCount];
        float pathway5[shapes::pathwayChannels][shapes::dfBins];
        float pathway[shapes::pathwayChannels][shapes::dfBins];

        // Results of the last frame.
        float gains[shapes::erbBands];
        float coefs[shapes::coefCount];
        float lsnr;

        /** Zero context and states: the next frame is a stream's first. */
        void reset() noexcept;
    };
}
