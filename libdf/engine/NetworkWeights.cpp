/*
 * Builds the engine's immutable weight set from a WeightFile: each named tensor is fetched,
 * size-checked where it lands in a fixed array, and re-laid out into the transposed or packed
 * forms the kernels read. create picks the kernel set for the requested variant, constructs the
 * object and runs load, and turns any exception into a null result. load works through the
 * encoder, ERB decoder and deep-filter decoder in turn, using local lambdas for the repeated block
 * kinds. It then folds df_conv0's grouped convolution and 1 × 1 into one matrix, splits the c0
 * pathway by frame, and finally totals the packed matrices' bytes and records the matrices each
 * frame reads.
 */
#include "NetworkWeights.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace brevonix::df::engine
{
    namespace
    {
        // Throws with the tensor's name when it is absent. The returned reference points into
        // file, so it is valid only while file lives.
        const std::vector<float>& values (const WeightFile& file, const std::string& name)
        {
            const auto* tensor = file.find (name.c_str());
            if (tensor == nullptr)
                throw std::runtime_error ("missing tensor " + name);
            return tensor->values;
        }

        // Demands an exact element count; a mismatch throws, and create reports that as null.
        template <std::size_t N>
        void copyInto (std::array<float, N>& target, const std::vector<float>& source)
        {
            if (source.size() != N)
                throw std::runtime_error ("tensor size");
            std::copy (source.begin(), source.end(), target.begin());
        }

        // A grouped linear layer's [groups, inputs, outputs] weights as a
        // matrix of groups × outputs rows over inputs columns.
        PackedMatrix groupedLinear (const std::vector<float>& w, shapes::GroupedShape shape, Precision precision)
        {
            // Example: dfFcEmb gives 32 groups × 16 outputs = 512 rows of 96 columns; w must hold
            // groups · inputs · outputs floats.
            const int rows = shape.groups * shape.outputs;
            std::vector<float> transposed ((std::size_t) rows * (std::size_t) shape.inputs);
            // Source [g][i][o] sits at (g·inputs+i)·outputs+o, target row g·outputs+o, column i;
            // for dfOut, g 0, i 1, o 0 moves source 60 to target 1.
            for (int g = 0; g < shape.groups; ++g)
                for (int i = 0; i < shape.inputs; ++i)
                    for (int o = 0; o < shape.outputs; ++o)
                        transposed[((std::size_t) (g * shape.outputs + o)) * (std::size_t) shape.inputs + (std::size_t) i]
                            = w[((std::size_t) (g * shape.inputs + i)) * (std::size_t) shape.outputs + (std::size_t) o];
            // Passing groups lets matVecRows feed each block of outputs rows only its own group's
            // slice of the input.
            return PackedMatrix (transposed.data(), rows, shape.inputs, shape.groups, precision);
        }
    }

    namespace
    {
        // [out][in] (a 1 × 1 convolution's [out, in, 1, 1]) as [in][out].
        std::vector<float> transposed (const std::vector<float>& w, int outputs, int inputs)
        {
            // The result takes w's size, so outputs · inputs must equal w.size() for every index
            // to land inside it.
            std::vector<float> t (w.size());
            for (int o = 0; o < outputs; ++o)
                for (int c = 0; c < inputs; ++c)
                    t[(std::size_t) (c * outputs + o)] = w[(std::size_t) (o * inputs + c)];
            return t;
        }

        // A depthwise [channels, 1, 1, 3] kernel as [tap][channel].
        template <std::size_t N>
        void tapsByChannel (std::array<float, N>& target, const std::vector<float>& w)
        {
            // Example with N = 192: channels is 64, and channel 5's tap 2 moves from source 17 to
            // target 2·64+5 = 133.
            constexpr int channels = (int) N / 3;
            if (w.size() != N)
                throw std::runtime_error ("tensor size");
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < 3; ++k)
                    target[(std::size_t) (k * channels + c)] = w[(std::size_t) (c * 3 + k)];
        }
    }

    // The constructor is private, hence new rather than make_shared. A missing tensor or a wrong
    // size thrown inside load ends as null, as does an unknown variant.
    std::shared_ptr<const NetworkWeights> NetworkWeights::create (const WeightFile& file, Precision precision,
                                                                  KernelVariant variant) noexcept
    {
        try
        {
            const KernelSet* kernels = kernelsFor (variant);
            if (kernels == nullptr)
                return nullptr;
            std::shared_ptr<NetworkWeights> weights (new NetworkWeights (*kernels, precision));
            weights->load (file);
            return weights;
        }
        catch (...)
        {
            return nullptr;
        }
    }

    // Any index other than the four decoder GRUs, encGru's 0 included, yields encGru.
    const NetworkWeights::Gru& NetworkWeights::gru (int index) const noexcept
    {
        switch (index)
        {
            case shapes::erbGru0: return erbGru0;
            case shapes::erbGru1: return erbGru1;
            case shapes::dfGru0: return dfGru0;
            case shapes::dfGru1: return dfGru1;
            default: return encGru;
        }
    }

    // Example: with int8GruInputs each GRU's W is int8 and its R and every grouped linear fp16;
    // int8Grus makes R int8 as well; fp32 or fp16 apply to all.
    void NetworkWeights::load (const WeightFile& file)
    {
        // In the mixed storages the GRUs' input (and recurrent) matrices are
        // int8 and everything else keeps fp16.
        const bool mixed = this->precision == Precision::int8GruInputs || this->precision == Precision::int8Grus;
        const bool recurrentInt8 = this->precision == Precision::int8Grus;
        const Precision precision = mixed ? Precision::fp16 : this->precision;
        using namespace shapes;
        // Every lookup goes through values, so any missing name aborts the load with an exception.
        const auto v = [&file] (const std::string& name) -> const std::vector<float>& { return values (file, name); };

        const auto separable = [&] (SeparableConv& conv, const std::string& prefix) {
            tapsByChannel (conv.depthwise, v (prefix + ".dw"));
            conv.pointwise = transposed (v (prefix + ".pw"), channels, channels);
            copyInto (conv.bias, v (prefix + ".b"));
        };
        const auto gruOf = [&] (Gru& gru, const std::string& prefix) {
            const auto matrix = [&] (const std::string& name, Precision storedAs) {
                // Only int8 matrices take the kernel set's own layout for 768 × 256 in one group;
                // fp32 and fp16 stay plain rows.
                const auto layout = storedAs == Precision::int8 ? kernels.int8Layout (gates, hidden, 1) : PackedMatrix::Layout::rows;
                return PackedMatrix (v (name).data(), gates, hidden, 1, storedAs, layout);
            };
            gru.input = matrix (prefix + ".W", mixed ? Precision::int8 : precision);
            gru.recurrent = matrix (prefix + ".R", recurrentInt8 ? Precision::int8 : precision);
            // B holds 2 · 768 values: the first 768 are the input bias, the next 768 the recurrent
            // bias.
            const auto& bias = v (prefix + ".B");
            std::copy_n (bias.begin(), gates, gru.inputBias.begin());
            std::copy_n (bias.begin() + gates, gates, gru.recurrentBias.begin());
        };
        const auto scaleOf = [&] (ChannelScale& scale, const std::string& prefix) {
            copyInto (scale.weight, v (prefix + ".w"));
            copyInto (scale.bias, v (prefix + ".b"));
        };

        // [64, 1, 3, 3]: output channel, then frame and tap.
        erbConv0 = transposed (v ("enc.erb_conv0.w"), channels, 9);
        copyInto (erbConv0Bias, v ("enc.erb_conv0.b"));
        separable (erbConv1, "enc.erb_conv1");
        separable (erbConv2, "enc.erb_conv2");
        separable (erbConv3, "enc.erb_conv3");
        separable (dfConv1, "enc.df_conv1");
        {
            // Two groups: real parts feed channels 0–31, imaginary parts 32–63;
            // then the 1 × 1. Nothing between the two is non-linear, so they
            // are one 18 → 64 product: the 64 × 64 per bin is not run at all.
            const auto& w = v ("enc.df_conv0.w");
            const auto pointwise = transposed (v ("enc.df_conv0.pw"), channels, channels);   // [in][out]
            // 18 rows (two parts × 9 frame-taps) of 64 outputs start at zero, because each row
            // sums contributions from 32 channels.
            dfConv0.assign ((std::size_t) (18 * channels), 0.0f);
            for (int m = 0; m < channels; ++m)
            {
                // Channels 0–31 give part 0 and channels 32–63 give part 1.
                const int part = m / (channels / 2);
                for (int j = 0; j < 9; ++j)
                {
                    // Example: channel 40's j = 4 tap goes to row 1·9+4 = 13 as tap ·
                    // pointwise[40][o]; the product is formed in double before rounding to float.
                    const double tap = w[(std::size_t) (m * 9 + j)];
                    float* row = &dfConv0[(std::size_t) ((part * 9 + j) * channels)];
                    for (int o = 0; o < channels; ++o)
                        row[o] = (float) ((double) row[o] + tap * (double) pointwise[(std::size_t) (m * channels + o)]);
                }
            }
        }
        copyInto (dfConv0Bias, v ("enc.df_conv0.b"));
        // Grouped linears use the requested precision, or fp16 in the mixed storages.
        dfFcEmb = groupedLinear (v ("enc.df_fc_emb"), shapes::dfFcEmb, precision);
        encLinearIn = groupedLinear (v ("enc.gru.linear_in"), shapes::encLinearIn, precision);
        encLinearOut = groupedLinear (v ("enc.gru.linear_out"), shapes::encLinearOut, precision);
        gruOf (encGru, "enc.gru");
        // One row of 512: too small to gain from a smaller storage.
        lsnrWeights = PackedMatrix (v ("enc.lsnr.w").data(), 1, wide, 1, Precision::fp32);
        // These one-element tensors are read at index 0.
        lsnrBias = v ("enc.lsnr.b")[0];
        lsnrScale = v ("enc.lsnr.scale")[0];
        lsnrOffset = v ("enc.lsnr.offset")[0];

        erbLinearIn = groupedLinear (v ("erb.gru.linear_in"), shapes::erbLinearIn, precision);
        erbLinearOut = groupedLinear (v ("erb.gru.linear_out"), shapes::erbLinearOut, precision);
        gruOf (erbGru0, "erb.gru0");
        gruOf (erbGru1, "erb.gru1");
        scaleOf (conv3p, "erb.conv3p");
        scaleOf (conv2p, "erb.conv2p");
        scaleOf (conv1p, "erb.conv1p");
        scaleOf (conv0p, "erb.conv0p");
        separable (convt3, "erb.convt3");
        separable (convt2, "erb.convt2");
        separable (convt1, "erb.convt1");
        {
            // conv0_out's [1, 64, 1, 3] has 192 values, so tapsByChannel treats its 64 input
            // channels as channels of 3 taps each.
            std::array<float, 3 * shapes::channels> byTap {};
            tapsByChannel (byTap, v ("erb.conv0_out.w"));
            for (int j = 0; j < 3; ++j)
                for (int c = 0; c < channels; ++c)
                    conv0Out[(std::size_t) (c * 16 + j)] = byTap[(std::size_t) (j * channels + c)];
        }
        conv0OutBias = v ("erb.conv0_out.b")[0];

        dfLinearIn = groupedLinear (v ("df.gru.linear_in"), shapes::dfLinearIn, precision);
        dfSkip = groupedLinear (v ("df.skip"), shapes::dfSkip, precision);
        dfOut = groupedLinear (v ("df.out"), shapes::dfOut, precision);
        gruOf (dfGru0, "df.gru0");
        gruOf (dfGru1, "df.gru1");
        {
            // [10, 32, 5, 1] in two groups of 32 input channels (outputs 0–4
            // read channels 0–31, outputs 5–9 channels 32–63), one matrix per frame.
            const auto& w = v ("df.convp.w");
            constexpr int half = channels / 2;
            // Four older frames × 10 outputs × 32 channels is 1280 floats. Example: output 7,
            // channel 3, frame 2 reads (7·32+3)·5+2 = 1137 and lands at (2·10+7)·32+3 = 867.
            dfPathwayOlder.assign ((std::size_t) ((dfOrder - 1) * pathwayChannels * half), 0.0f);
            for (int t = 0; t + 1 < dfOrder; ++t)
                for (int o = 0; o < pathwayChannels; ++o)
                    for (int c = 0; c < half; ++c)
                        dfPathwayOlder[(std::size_t) ((t * pathwayChannels + o) * half + c)] = w[(std::size_t) ((o * half + c) * dfOrder + t)];
            // 64 × 16 starts at zero. Output o reads group o / 5 (output 7 → channels 32–63), so
            // the other group's entries and columns 10–15 stay zero.
            dfPathwayNewest.assign ((std::size_t) (channels * pathwayOutputs), 0.0f);
            for (int o = 0; o < pathwayChannels; ++o)
            {
                const int group = o / dfOrder;
                for (int c = 0; c < half; ++c)
                    dfPathwayNewest[(std::size_t) ((group * half + c) * pathwayOutputs + o)] = w[(std::size_t) ((o * half + c) * dfOrder + dfOrder - 1)];
            }
            const auto& pw = v ("df.convp.pw");
            // Padded to 16 × 16 and stored [in][out]; only the first 10 × 10 is filled.
            dfPathwayPointwise.assign ((std::size_t) (pathwayOutputs * pathwayOutputs), 0.0f);
            for (int o = 0; o < pathwayChannels; ++o)
                for (int c = 0; c < pathwayChannels; ++c)
                    dfPathwayPointwise[(std::size_t) (c * pathwayOutputs + o)] = pw[(std::size_t) (o * pathwayChannels + c)];
            const auto& b = v ("df.convp.b");
            // Copies every value of b, filling the first 10 of the 16 slots.
            std::copy (b.begin(), b.end(), dfPathwayBias.begin());
        }

        // Sums all 19 packed matrices, the GRUs' recurrent ones included.
        for (const PackedMatrix* m : { &dfFcEmb, &encLinearIn, &encLinearOut, &encGru.input, &encGru.recurrent, &lsnrWeights,
                                       &erbLinearIn, &erbLinearOut, &erbGru0.input, &erbGru0.recurrent, &erbGru1.input,
                                       &erbGru1.recurrent, &dfLinearIn, &dfSkip, &dfOut, &dfGru0.input, &dfGru0.recurrent,
                                       &dfGru1.input, &dfGru1.recurrent })
            passBytes += m->bytes();
        // The 14 matrices are every packed matrix except the five recurrent ones, which depend on
        // the previous frame's state.
        frameMatrixList = { &dfFcEmb, &encLinearIn, &encGru.input, &encLinearOut, &lsnrWeights, &erbLinearIn, &erbGru0.input,
                            &erbGru1.input, &erbLinearOut, &dfLinearIn, &dfGru0.input, &dfGru1.input, &dfSkip, &dfOut };
    }
}
