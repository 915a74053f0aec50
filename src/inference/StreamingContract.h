#pragma once

#include <array>
#include <cstdint>

// Names, order and shapes of the inputs and outputs of the three per-frame
// networks. Sizes are those of one 10 ms frame.
namespace brevonix::inference::contract
{
    constexpr int erbBands       = 32;
    constexpr int dfBins         = 96;
    constexpr int dfOrder        = 5;
    constexpr int featureFrames  = 3;     // encoder input window
    constexpr int c0Channels     = 64;
    constexpr int hiddenSize     = 256;
    constexpr int decoderLayers  = 2;
    constexpr int coefCount      = dfBins * dfOrder * 2;   // 960

    // The networks' dimension counting the streams run together (first of
    // every tensor but the hidden states, which are [layers, streams, 256]).
    constexpr const char* streamDimension = "batch";

    constexpr int erbWindowFloats  = featureFrames * erbBands;              // 96
    constexpr int specWindowFloats = 2 * featureFrames * dfBins;            // 576
    constexpr int c0WindowFloats   = c0Channels * dfOrder * dfBins;         // 30720
    constexpr int encStateFloats   = hiddenSize;                            // 256
    constexpr int decStateFloats   = decoderLayers * hiddenSize;            // 512

    constexpr std::array<const char*, 3> encoderInputs  { "feat_erb", "feat_spec", "h_enc" };
    constexpr std::array<const char*, 8> encoderOutputs { "e0", "e1", "e2", "e3", "emb", "c0", "lsnr", "h_enc_out" };
    constexpr std::array<const char*, 6> erbDecoderInputs  { "emb", "e3", "e2", "e1", "e0", "h_erb" };
    constexpr std::array<const char*, 2> erbDecoderOutputs { "m", "h_erb_out" };
    constexpr std::array<const char*, 3> dfDecoderInputs  { "emb", "c0_win", "h_df" };
    constexpr std::array<const char*, 2> dfDecoderOutputs { "coefs", "h_df_out" };

    // Shapes of the encoder outputs, in encoderOutputs order.
    constexpr std::array<std::array<int64_t, 4>, 4> skipShapes {{
        { 1, c0Channels, 1, 32 },   // e0
        { 1, c0Channels, 1, 16 },   // e1
        { 1, c0Channels, 1, 8 },    // e2
        { 1, c0Channels, 1, 8 },    // e3
    }};
}
