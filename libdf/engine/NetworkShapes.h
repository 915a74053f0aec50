#pragma once

#include <array>
#include <cstdint>

// The shapes of DeepFilterNet3's three per-frame networks as this engine runs
// them, and every weight tensor it reads from the packed weight file, with
// the shape the file must give it. Nothing else in the engine spells a size.
namespace brevonix::df::engine::shapes
{
    constexpr int erbBands = 32;          // ERB features in, gains out
    constexpr int dfBins = 96;            // complex features, deep-filter bins
    constexpr int dfOrder = 5;            // deep-filter taps, c0 window frames
    constexpr int featureFrames = 3;      // time context of the first convolutions
    constexpr int channels = 64;          // convolution channels
    constexpr int hidden = 256;           // GRU width, encoder embedding
    constexpr int wide = 512;             // projected embedding
    constexpr int gates = 3 * hidden;     // z, r, n
    constexpr int coefCount = dfBins * dfOrder * 2;    // 960
    constexpr int pathwayChannels = 2 * dfOrder;       // 10: the c0 pathway's output channels

    // Frequency widths of the encoder's skip outputs e0 … e3 and of df_conv1.
    constexpr int e0Width = erbBands;           // 32
    constexpr int e1Width = erbBands / 2;       // 16
    constexpr int e2Width = erbBands / 4;       // 8
    constexpr int e3Width = erbBands / 4;       // 8
    constexpr int dfConv1Width = dfBins / 2;    // 48

    // GRUs of the engine: the encoder's, two of the ERB decoder, two of the
    // deep-filter decoder. Their recurrent products depend on last frame only.
    constexpr int gruCount = 5;
    enum Gru { encGru = 0, erbGru0, erbGru1, dfGru0, dfGru1 };

    // Grouped linear layers: groups × (inputs → outputs per group).
    struct GroupedShape
    {
        int groups, inputs, outputs;
    };
    constexpr GroupedShape dfFcEmb { 32, 96, 16 };       // 3072 → 512
    constexpr GroupedShape encLinearIn { 16, 32, 16 };   // 512 → 256
    constexpr GroupedShape encLinearOut { 16, 16, 32 };  // 256 → 512 (also both decoders' projection)
    constexpr GroupedShape erbLinearIn { 16, 32, 16 };   // 512 → 256
    constexpr GroupedShape erbLinearOut { 16, 16, 32 };  // 256 → 512
    constexpr GroupedShape dfLinearIn { 8, 64, 32 };     // 512 → 256
    constexpr GroupedShape dfSkip { 16, 32, 16 };        // 512 → 256
    constexpr GroupedShape dfOut { 16, 16, 60 };         // 256 → 960

    struct TensorShape
    {
        const char* name;
        int rank;
        std::array<std::uint32_t, 4> dims;
    };

    namespace tensorDims
    {
        constexpr std::uint32_t C = channels;
        constexpr std::uint32_t G = gates;
        constexpr std::uint32_t H = hidden;
    }

    constexpr std::array<TensorShape, 66> tensors = [] {
        using namespace tensorDims;
        return std::array<TensorShape, 66> {{
        { "enc.erb_conv0.w", 4, { C, 1, 3, 3 } },  { "enc.erb_conv0.b", 1, { C } },
        { "enc.erb_conv1.dw", 4, { C, 1, 1, 3 } }, { "enc.erb_conv1.pw", 4, { C, C, 1, 1 } }, { "enc.erb_conv1.b", 1, { C } },
        { "enc.erb_conv2.dw", 4, { C, 1, 1, 3 } }, { "enc.erb_conv2.pw", 4, { C, C, 1, 1 } }, { "enc.erb_conv2.b", 1, { C } },
        { "enc.erb_conv3.dw", 4, { C, 1, 1, 3 } }, { "enc.erb_conv3.pw", 4, { C, C, 1, 1 } }, { "enc.erb_conv3.b", 1, { C } },
        { "enc.df_conv1.dw", 4, { C, 1, 1, 3 } },  { "enc.df_conv1.pw", 4, { C, C, 1, 1 } },  { "enc.df_conv1.b", 1, { C } },
        { "enc.df_conv0.w", 4, { C, 1, 3, 3 } },   { "enc.df_conv0.pw", 4, { C, C, 1, 1 } },  { "enc.df_conv0.b", 1, { C } },
        { "enc.df_fc_emb", 3, { 32, 96, 16 } },
        { "enc.gru.linear_in", 3, { 16, 32, 16 } },
        { "enc.gru.W", 3, { 1, G, H } }, { "enc.gru.R", 3, { 1, G, H } }, { "enc.gru.B", 2, { 1, 2 * G } },
        { "enc.gru.linear_out", 3, { 16, 16, 32 } },
        { "enc.lsnr.w", 2, { 512, 1 } }, { "enc.lsnr.b", 1, { 1 } }, { "enc.lsnr.scale", 1, { 1 } }, { "enc.lsnr.offset", 1, { 1 } },
        { "erb.gru.linear_in", 3, { 16, 32, 16 } },
        { "erb.gru0.W", 3, { 1, G, H } }, { "erb.gru0.R", 3, { 1, G, H } }, { "erb.gru0.B", 2, { 1, 2 * G } },
        { "erb.gru1.W", 3, { 1, G, H } }, { "erb.gru1.R", 3, { 1, G, H } }, { "erb.gru1.B", 2, { 1, 2 * G } },
        { "erb.gru.linear_out", 3, { 16, 16, 32 } },
        { "erb.conv3p.w", 4, { C, 1, 1, 1 } }, { "erb.conv3p.b", 1, { C } },
        { "erb.conv2p.w", 4, { C, 1, 1, 1 } }, { "erb.conv2p.b", 1, { C } },
        { "erb.conv1p.w", 4, { C, 1, 1, 1 } }, { "erb.conv1p.b", 1, { C } },
        { "erb.conv0p.w", 4, { C, 1, 1, 1 } }, { "erb.conv0p.b", 1, { C } },
        { "erb.convt3.dw", 4, { C, 1, 1, 3 } }, { "erb.convt3.pw", 4, { C, C, 1, 1 } }, { "erb.convt3.b", 1, { C } },
        { "erb.convt2.dw", 4, { C, 1, 1, 3 } }, { "erb.convt2.pw", 4, { C, C, 1, 1 } }, { "erb.convt2.b", 1, { C } },
        { "erb.convt1.dw", 4, { C, 1, 1, 3 } }, { "erb.convt1.pw", 4, { C, C, 1, 1 } }, { "erb.convt1.b", 1, { C } },
        { "erb.conv0_out.w", 4, { 1, C, 1, 3 } }, { "erb.conv0_out.b", 1, { 1 } },
        { "df.gru.linear_in", 3, { 8, 64, 32 } },
        { "df.gru0.W", 3, { 1, G, H } }, { "df.gru0.R", 3, { 1, G, H } }, { "df.gru0.B", 2, { 1, 2 * G } },
        { "df.gru1.W", 3, { 1, G, H } }, { "df.gru1.R", 3, { 1, G, H } }, { "df.gru1.B", 2, { 1, 2 * G } },
        { "df.skip", 3, { 16, 32, 16 } },
        { "df.out", 3, { 16, 16, 60 } },
        { "df.convp.w", 4, { 10, 32, 5, 1 } }, { "df.convp.pw", 4, { 10, 10, 1, 1 } }, { "df.convp.b", 1, { 10 } },
        }};
    }();
}
