#pragma once

#include "Kernels.h"
#include "NetworkShapes.h"
#include "PackedMatrix.h"
#include "WeightFile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace brevonix::df::engine
{
    /** The three networks' weights, packed once into the layouts the kernels
        read (the large matrices in the chosen precision, the small
        convolutions in float32), with the kernels chosen for this CPU.
        Immutable after creation, so any number of streams on any threads
        share one copy. */
    class NetworkWeights
    {
    public:
        /** Null when the kernel variant cannot run on this CPU; throws
            nothing (a shape the file promised but the kernels cannot run is
            reported as null too). */
        static std::shared_ptr<const NetworkWeights> create (const WeightFile& file, Precision precision,
                                                             KernelVariant variant) noexcept;

        const KernelSet& kernels;
        const Precision precision;

        /** Bytes of weights one pass of the networks reads. */
        std::size_t bytesPerPass() const noexcept { return passBytes; }

        struct Gru
        {
            PackedMatrix input, recurrent;                  // W, R: 768 × 256
            std::array<float, shapes::gates> inputBias {}, recurrentBias {};
        };

        // Activations are laid out position-major, channel-minor ([frequency]
        // [channel]), so every convolution below reads its weights transposed:
        // [input channel or tap][output channel].

        // A depthwise 1 × 3 convolution along frequency followed by a 1 × 1
        // convolution with bias (the encoder's and the ERB decoder's blocks).
        struct SeparableConv
        {
            std::array<float, 3 * shapes::channels> depthwise {};   // [tap][channel]
            std::vector<float> pointwise;                           // [in][out], 64 × 64
            std::array<float, shapes::channels> bias {};
        };

        // A depthwise 1 × 1 convolution with bias (the decoder's skip paths).
        struct ChannelScale
        {
            std::array<float, shapes::channels> weight {}, bias {};
        };

        static constexpr int pathwayOutputs = 16;   // the c0 pathway's 10 channels, padded for the kernels

        // Encoder.
        std::vector<float> erbConv0;                        // [frame · 3 + tap][64]
        std::array<float, shapes::channels> erbConv0Bias {};
        SeparableConv erbConv1, erbConv2, erbConv3, dfConv1;
        std::vector<float> dfConv0;                         // [part · 9 + frame · 3 + tap][64], its 1 × 1 folded in
        std::array<float, shapes::channels> dfConv0Bias {};
        PackedMatrix dfFcEmb, encLinearIn, encLinearOut;
        Gru encGru;
        PackedMatrix lsnrWeights;                           // 1 × 512
        float lsnrBias = 0.0f, lsnrScale = 1.0f, lsnrOffset = 0.0f;

        // ERB decoder.
        PackedMatrix erbLinearIn, erbLinearOut;
        Gru erbGru0, erbGru1;
        ChannelScale conv3p, conv2p, conv1p, conv0p;
        SeparableConv convt3, convt2, convt1;               // convt2, convt1: transposed, stride 2
        std::array<float, shapes::channels * 16> conv0Out {};   // [channel][tap], the three taps padded to 16 for the kernels
        float conv0OutBias = 0.0f;

        // Deep-filter decoder.
        PackedMatrix dfLinearIn, dfSkip, dfOut;
        Gru dfGru0, dfGru1;
        // The c0 pathway's 5 × 1 convolution: the four older frames' taps as
        // [frame][output][channel of its group] (10 × 32 each), read against the
        // channel-major history; the newest frame's as [64][16], zero across
        // the two groups, read against the frame's c0 as it is laid out.
        std::vector<float> dfPathwayOlder;
        std::vector<float> dfPathwayNewest;
        std::vector<float> dfPathwayPointwise;                      // [16][16], the first 10 × 10 used
        std::array<float, pathwayOutputs> dfPathwayBias {};

        const Gru& gru (int index) const noexcept;

        /** The matrices a frame reads once its input is there (all but the
            GRUs' recurrent ones). */
        const std::array<const PackedMatrix*, 14>& frameMatrices() const noexcept { return frameMatrixList; }

    private:
        NetworkWeights (const KernelSet& kernels, Precision precision) : kernels (kernels), precision (precision) {}
        void load (const WeightFile& file);

        std::size_t passBytes = 0;
        std::array<const PackedMatrix*, 14> frameMatrixList {};
    };
}
