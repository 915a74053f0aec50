/*
 * Runs one frame of the encoder, ERB decoder and deep-filter decoder for a batch of stream states,
 * through the kernel set stored in the weights. Streams go in groups of maxStreams: every
 * matrix-vector product gathers one buffer per stream and reads the matrix once for the group,
 * while convolutions and element-wise steps loop over the streams. Each state's aheadSteps counts
 * how many steps of its next frame are already done (GRU recurrent products, then the c0 pathway's
 * older taps). prepare advances that count one step per call; runGroup finishes the rest, computes
 * into scratch buffers, checks them, commits hidden states and outputs, and sets the count back to
 * zero.
 */
#include "FrameEngine.h"
#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brevonix::df::engine
{
    using namespace shapes;

    namespace
    {
        constexpr int C = channels;

        // Finite values times zero give zero, and NaN or infinity times zero give NaN, which no
        // later addition can cancel. The total is therefore zero exactly when every value is
        // finite: {1, inf} gives 1·0 + inf·0 = NaN and false. A count of zero returns true.
        bool finite (const float* v, int count) noexcept
        {
            // Any NaN or infinity makes the sum of v · 0 non-zero (NaN);
            // sixteen running sums, so the loop is not one long chain.
            float acc[16] {};
            int i = 0;
            for (; i + 16 <= count; i += 16)
                for (int j = 0; j < 16; ++j)
                    acc[j] += v[i + j] * 0.0f;
            // The last count % 16 values go into the first running sum.
            for (; i < count; ++i)
                acc[0] += v[i] * 0.0f;
            float total = 0.0f;
            for (float a : acc)
                total += a;
            return total == 0.0f;
        }

        // Depthwise 1 × 3 convolution along frequency, zero padding 1, stride
        // 1 or 2, on [position][channel] blocks:
        // out[j][c] = Σ_k w[k][c] · in[j · stride + k − 1][c].
        void depthwise (const float* w, const float* in, int inWidth, float* out, int outWidth, int stride) noexcept
        {
            // w holds three taps of C weights each, tap k at w[k·C + c]; out is overwritten, not
            // added to.
            for (int j = 0; j < outWidth; ++j)
            {
                float* y = out + j * C;
                const int centre = j * stride;
                const float* mid = in + centre * C;
                for (int c = 0; c < C; ++c)
                    y[c] = w[C + c] * mid[c];
                // Tap 0 reads the position before the centre and tap 2 the one after; each is
                // skipped past an edge, which is the zero padding. With stride 2, output 0 is
                // centred on input 0 and drops tap 0, and output 1 is centred on input 2.
                if (centre - 1 >= 0)
                    for (int c = 0; c < C; ++c)
                        y[c] += w[c] * mid[c - C];
                if (centre + 1 < inWidth)
                    for (int c = 0; c < C; ++c)
                        y[c] += w[2 * C + c] * mid[c + C];
            }
        }

        // Depthwise transposed 1 × 3 convolution, stride 2, padding 1, output
        // padding 1: width w in, 2w out; out[2i − 1 + k][c] += in[i][c] · w[k][c].
        void depthwiseTransposed (const float* w, const float* in, int inWidth, float* out) noexcept
        {
            // Each input position writes both of its outputs outright, so out needs no clearing
            // beforehand.
            for (int i = 0; i < inWidth; ++i)
            {
                // Even outputs come from tap 1 of input o/2; odd ones from
                // tap 2 of input (o−1)/2 and tap 0 of input (o+1)/2.
                const float* x = in + i * C;
                float* even = out + (2 * i) * C;
                float* odd = out + (2 * i + 1) * C;
                for (int c = 0; c < C; ++c)
                {
                    even[c] = x[c] * w[C + c];
                    odd[c] = x[c] * w[2 * C + c];
                }
                // Tap 0 of input i + 1 lands on output 2i + 1; the last odd output has no such
                // input, so it keeps tap 2 alone, which is the output padding. With inWidth 2:
                // out[1] = in[0]·w2 + in[1]·w0 and out[3] = in[1]·w2.
                if (i + 1 < inWidth)
                    for (int c = 0; c < C; ++c)
                        odd[c] += x[c + C] * w[c];
            }
        }

        // x[f][c] += max(0, w[c] · skip[f][c] + b[c]).
        void addScaledSkip (const NetworkWeights::ChannelScale& p, const float* skip, float* x, int width) noexcept
        {
            // The encoder output of matching width goes through a per-channel scale and bias, then
            // a ReLU, and is added in place to the decoder's buffer before each upsampling block.
            for (int f = 0; f < width; ++f)
                for (int c = 0; c < C; ++c)
                    x[f * C + c] += std::max (0.0f, p.weight[(std::size_t) c] * skip[f * C + c] + p.bias[(std::size_t) c]);
        }

        // The pointwise half of a separable convolution: a C × C 1 × 1 convolution with bias and
        // ReLU over the depthwise result, overwriting out.
        void separableBlock (const KernelSet& k, const NetworkWeights::SeparableConv& conv, const float* dw, float* out, int width) noexcept
        {
            k.dense (conv.pointwise.data(), conv.bias.data(), C, C, dw, C, out, C, width, true, false);
        }

        // A view of n stream states, at most maxStreams, the size of the pointer arrays it fills.
        // pointers collects one buffer per stream through the given accessor, into either a
        // read-only input array or a writable output array.
        struct Batch
        {
            StreamState* const* s;
            int n;

            template <typename Member>
            void pointers (Member member, const float* (&out)[maxStreams]) const noexcept
            {
                for (int i = 0; i < n; ++i)
                    out[i] = member (*s[i]);
            }
            template <typename Member>
            void pointers (Member member, float* (&out)[maxStreams]) const noexcept
            {
                for (int i = 0; i < n; ++i)
                    out[i] = member (*s[i]);
            }
        };

        // y = W x (+ bias) for every stream of the batch, one read of W.
        template <typename In, typename Out>
        void matVec (const NetworkWeights& w, const PackedMatrix& m, const Batch& b, In in, Out out, const float* bias, bool relu) noexcept
        {
            // Unused slots stay null; the kernel reads only the first b.n of them.
            const float* x[maxStreams] {};
            float* y[maxStreams] {};
            b.pointers (in, x);
            b.pointers (out, y);
            w.kernels.matVec (m, x, y, b.n, bias, relu);
        }

        // Computes R h + Rb for one GRU into that GRU's recurrent slot, which gruStep later
        // combines with the input product. It reads only the hidden state the previous frame
        // committed, which is why it can run before the frame's inputs arrive.
        void recurrentProduct (const NetworkWeights& w, const Batch& b, int gru) noexcept
        {
            matVec (w, w.gru (gru).recurrent, b,
                    [gru] (StreamState& s) -> const float* {
                        switch (gru)
                        {
                            case encGru: return s.hEnc;
                            case erbGru0: return s.hErb[0];
                            case erbGru1: return s.hErb[1];
                            case dfGru0: return s.hDf[0];
                            // dfGru1, and any index not listed above.
                            default: return s.hDf[1];
                        }
                    },
                    [gru] (StreamState& s) { return s.recurrent[gru]; }, w.gru (gru).recurrentBias.data(), false);
        }

        // The c0 pathway's 5 × 1 convolution over the four frames before the
        // next one, into pathway5; the frame adds its own. Last frame's c0
        // first joins the history, channel-major, so the sum runs with the
        // bins along the vectors: each group's five outputs read only their
        // own 32 channels (laid out as the frame writes it, every output
        // vector would also sum the other group's zero weights).
        void pathwayHistory (const NetworkWeights& w, StreamState& st) noexcept
        {
            // The history slots hold the older frames' c0, and c0HistoryNext is the slot to write
            // next.
            constexpr int older = dfOrder - 1;
            constexpr int half = C / 2;
            constexpr int perGroup = pathwayChannels / 2;
            for (int f = 0; f < dfBins; ++f)
                for (int c = 0; c < C; ++c)
                    st.c0History[st.c0HistoryNext][c][f] = st.c0[f][c];
            // After the advance the index points at the oldest slot. With four slots, writing slot
            // 2 leaves it at 3, so t = 0 reads slot 3 and t = 3 reads slot 2, the frame just
            // written.
            st.c0HistoryNext = (st.c0HistoryNext + 1) % older;

            // Oldest first; the oldest frame is in the slot written next.
            for (int t = 0; t < older; ++t)
            {
                const int slot = (st.c0HistoryNext + t) % older;
                // Per group, dense takes the history's bins as outputs and tap t's weights as
                // inputs, so pathwayHistory[o][f] collects the sum over the group's channels of
                // weight · history. Since t > 0 accumulates, the oldest tap overwrites whatever
                // the previous frame left.
                for (int group = 0; group < 2; ++group)
                    w.kernels.dense (&st.c0History[slot][group * half][0], nullptr, dfBins, half,
                                     &w.dfPathwayOlder[(std::size_t) ((t * pathwayChannels + group * perGroup) * half)], half,
                                     &st.pathwayHistory[group * perGroup][0], dfBins, perGroup, false, t > 0);
            }
            // Back to [bin][output] order for the frame's own tap. The columns past
            // pathwayChannels are zeroed so they hold a defined value before the frame accumulates
            // into all pathwayOutputs columns and reads every one of them.
            for (int f = 0; f < dfBins; ++f)
            {
                for (int o = 0; o < pathwayChannels; ++o)
                    st.pathway5[f][o] = st.pathwayHistory[o][f];
                for (int o = pathwayChannels; o < NetworkWeights::pathwayOutputs; ++o)
                    st.pathway5[f][o] = 0.0f;
            }
        }

        // Steps 0 … gruCount − 1 are the recurrent products of the GRUs in index order; step
        // gruCount builds the c0 pathway history for every stream of the batch.
        void aheadStep (const NetworkWeights& w, const Batch& b, int step) noexcept
        {
            if (step < gruCount)
                recurrentProduct (w, b, step);
            else
                for (int i = 0; i < b.n; ++i)
                    pathwayHistory (w, *b.s[i]);
        }

        // Computes the input product W x + Wb into gx with one matrix read for the batch, then
        // each stream's gate update against the recurrent product already in recurrent[gru]. The
        // new state goes to a separate buffer, so the committed hidden state is unchanged until
        // the frame passes its check.
        template <typename In, typename Hidden, typename Out>
        void gruStep (const NetworkWeights& w, int gru, const Batch& b, In in, Hidden hidden, Out out) noexcept
        {
            const auto& g = w.gru (gru);
            matVec (w, g.input, b, in, [] (StreamState& s) { return s.gx; }, g.inputBias.data(), false);
            for (int i = 0; i < b.n; ++i)
            {
                StreamState& s = *b.s[i];
                w.kernels.gruUpdate (s.gx, s.recurrent[gru], hidden (s), out (s), shapes::hidden);
            }
        }
    }

    void StreamState::reset() noexcept
    {
        // Zeroes every buffer and counter, including aheadSteps and the history index, so the
        // stream starts over from silence with no step done ahead.
        std::memset (this, 0, sizeof (StreamState));
    }

    void FrameEngine::prepare (const NetworkWeights& weights, StreamState* const* streams, int count) noexcept
    {
        // Each group of up to maxStreams advances by at most one step per call.
        for (int first = 0; first < count; first += maxStreams)
            prepareGroup (weights, streams + first, std::min (maxStreams, count - first), true);
    }

    bool FrameEngine::prepareGroup (const NetworkWeights& w, StreamState* const* s, int n, bool warm) noexcept
    {
        // Streams at the same step go through it together (one read of the
        // weights); one that was reset in between catches up alone.
        int step = aheadStepCount;
        // The smallest aheadSteps decides the step; when even that equals aheadStepCount, every
        // stream is done and nothing runs. With two streams at 1 and 3, only the first runs steps
        // 1 and 2, and from step 3 on both run together.
        for (int i = 0; i < n; ++i)
            step = std::min (step, s[i]->aheadSteps);
        if (step == aheadStepCount)
            return false;
        StreamState* due[maxStreams];
        int count = 0;
        for (int i = 0; i < n; ++i)
            if (s[i]->aheadSteps == step)
                due[count++] = s[i];
        // Only streams exactly at that step run it, so no stream repeats a step it has already
        // done.
        aheadStep (w, { due, count }, step);
        for (int i = 0; i < count; ++i)
            ++due[i]->aheadSteps;
        // The matrices the frame itself will read are brought near the core
        // now, while there is time, rather than fetched when there is none.
        if (warm && step + 1 == aheadStepCount)
            for (const PackedMatrix* m : w.frameMatrices())
                for (std::size_t at = 0; at < m->bytes(); at += 64)
                    __builtin_prefetch (m->data() + at, 0, 2);
        // True keeps runGroup's loop calling until every stream has done every step.
        return true;
    }

    void FrameEngine::run (const NetworkWeights& weights, StreamState* const* streams, int count, const FrameIo* frames,
                           bool* succeeded) noexcept
    {
        // frames and succeeded are offset together with streams, so index i of each belongs to the
        // same stream.
        for (int first = 0; first < count; first += maxStreams)
            runGroup (weights, streams + first, std::min (maxStreams, count - first), frames + first, succeeded + first);
    }

    void FrameEngine::runGroup (const NetworkWeights& w, StreamState* const* s, int n, const FrameIo* frames, bool* succeeded) noexcept
    {
        const KernelSet& k = w.kernels;
        // The loop below runs the remaining ahead steps without warming, since the frame starts
        // right after. The recurrent products and pathway history it leaves are what gruStep and
        // the c0 pathway read further down.
        const Batch b { s, n };
        // Whatever was not done ahead is done now.
        while (prepareGroup (w, s, n, false))
        {
        }

        // Encoder: the two convolution paths over the feature windows.
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            const FrameIo& io = frames[i];

            // The windows slide by one frame, dropping the oldest row. The new row is written from
            // index 1, so index 0 and the index after the last value are written only by reset.
            // They stay zero and serve as the padding for the edge taps.
            for (int t = 0; t + 1 < featureFrames; ++t)
                std::memcpy (st.erbWindow[t], st.erbWindow[t + 1], sizeof (st.erbWindow[t]));
            std::memcpy (st.erbWindow[featureFrames - 1] + 1, io.erbFeatures, sizeof (float) * erbBands);
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int t = 0; t + 1 < featureFrames; ++t)
                    std::memcpy (st.specWindow[ch][t], st.specWindow[ch][t + 1], sizeof (st.specWindow[ch][t]));
                std::memcpy (st.specWindow[ch][featureFrames - 1] + 1, io.complexFeatures + ch * dfBins, sizeof (float) * dfBins);
            }

            // erb_conv0: 3 × 3 over (frame, band); each band's nine taps in a row.
            for (int f = 0; f < erbBands; ++f)
                for (int t = 0; t < 3; ++t)
                    for (int j = 0; j < 3; ++j)
                        st.taps[f][t * 3 + j] = st.erbWindow[t][f + j];
            // Nine taps per band with C outputs. The taps rows are 18 wide because df_conv0 below
            // fills the same buffer with eighteen taps.
            k.dense (w.erbConv0.data(), w.erbConv0Bias.data(), C, 9, &st.taps[0][0], 18, &st.e0[0][0], C, e0Width, true, false);

            // The two stride-2 blocks halve the width twice; the third block keeps it.
            depthwise (w.erbConv1.depthwise.data(), &st.e0[0][0], e0Width, &st.depthwise[0][0], e1Width, 2);
            separableBlock (k, w.erbConv1, &st.depthwise[0][0], &st.e1[0][0], e1Width);
            depthwise (w.erbConv2.depthwise.data(), &st.e1[0][0], e1Width, &st.depthwise[0][0], e2Width, 2);
            separableBlock (k, w.erbConv2, &st.depthwise[0][0], &st.e2[0][0], e2Width);
            depthwise (w.erbConv3.depthwise.data(), &st.e2[0][0], e2Width, &st.depthwise[0][0], e3Width, 1);
            separableBlock (k, w.erbConv3, &st.depthwise[0][0], &st.e3[0][0], e3Width);

            // df_conv0: 3 × 3 in two groups (real parts, imaginary parts),
            // then 1 × 1, as one product; its output is this frame's c0.
            for (int f = 0; f < dfBins; ++f)
                for (int part = 0; part < 2; ++part)
                    for (int t = 0; t < 3; ++t)
                        for (int j = 0; j < 3; ++j)
                            st.taps[f][part * 9 + t * 3 + j] = st.specWindow[part][t][f + j];
            // c0 stays in the state after the frame, because the next frame's last ahead step
            // copies it into the pathway history.
            float* c0 = &st.c0[0][0];
            k.dense (w.dfConv0.data(), w.dfConv0Bias.data(), C, 18, &st.taps[0][0], 18, c0, C, dfBins, true, false);
            depthwise (w.dfConv1.depthwise.data(), c0, dfBins, &st.depthwise[0][0], dfConv1Width, 2);
            separableBlock (k, w.dfConv1, &st.depthwise[0][0], &st.dfConv1[0][0], dfConv1Width);
        }

        // The linear layer reads the convolution output frequency-major,
        // channel-minor: as it is laid out.
        matVec (w, w.dfFcEmb, b, [] (StreamState& x) { return &x.dfConv1[0][0]; }, [] (StreamState& x) { return x.embIn; }, nullptr, true);
        // The embedding is the sum of the linear path over the deep-filter convolution and the
        // first wide values of the ERB path's e3, read flat.
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            const float* e3 = &st.e3[0][0];
            for (int j = 0; j < wide; ++j)
                st.embIn[j] += e3[j];
        }
        matVec (w, w.encLinearIn, b, [] (StreamState& x) { return x.embIn; }, [] (StreamState& x) { return x.gruIn; }, nullptr, true);
        gruStep (w, encGru, b, [] (StreamState& x) { return x.gruIn; }, [] (StreamState& x) { return x.hEnc; },
                 [] (StreamState& x) { return x.hEncNew; });
        // The 512-wide embedding both decoders start from (their projection is the encoder's).
        matVec (w, w.encLinearOut, b, [] (StreamState& x) { return x.hEncNew; }, [] (StreamState& x) { return x.embWide; }, nullptr, true);
        {
            // The LSNR head is a single-row product; lsnrBias is passed as a one-element bias
            // array.
            const float* x[maxStreams];
            float* y[maxStreams];
            b.pointers ([] (StreamState& st) { return st.embWide; }, x);
            b.pointers ([] (StreamState& st) { return &st.lsnrSum; }, y);
            k.matVec (w.lsnrWeights, x, y, n, &w.lsnrBias, false);
        }
        // The sigmoid maps the sum into (0, 1), so lsnr lies between lsnrOffset and lsnrOffset +
        // lsnrScale; a sum of 0 gives lsnrOffset + lsnrScale / 2.
        for (int i = 0; i < n; ++i)
            s[i]->lsnr = fastSigmoid (s[i]->lsnrSum) * w.lsnrScale + w.lsnrOffset;

        // ERB decoder.
        matVec (w, w.erbLinearIn, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.dec; }, nullptr, true);
        // The second GRU takes the first GRU's new state as its input, so these two calls must
        // stay in this order.
        gruStep (w, erbGru0, b, [] (StreamState& x) { return x.dec; }, [] (StreamState& x) { return x.hErb[0]; },
                 [] (StreamState& x) { return x.hErbNew[0]; });
        gruStep (w, erbGru1, b, [] (StreamState& x) { return x.hErbNew[0]; }, [] (StreamState& x) { return x.hErb[1]; },
                 [] (StreamState& x) { return x.hErbNew[1]; });
        matVec (w, w.erbLinearOut, b, [] (StreamState& x) { return x.hErbNew[1]; }, [] (StreamState& x) { return &x.decWide[0][0]; }, nullptr, true);
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            // y8 is the working buffer at the narrowest width. It starts as a copy of decWide and
            // is then overwritten by convt3's output.
            std::memcpy (st.y8, st.decWide, sizeof (st.y8));
            addScaledSkip (w.conv3p, &st.e3[0][0], &st.y8[0][0], e3Width);
            depthwise (w.convt3.depthwise.data(), &st.y8[0][0], e3Width, &st.up8[0][0], e3Width, 1);
            separableBlock (k, w.convt3, &st.up8[0][0], &st.y8[0][0], e3Width);

            addScaledSkip (w.conv2p, &st.e2[0][0], &st.y8[0][0], e2Width);
            // Doubles e2Width positions into up16; the following block treats them as e1Width
            // positions.
            depthwiseTransposed (w.convt2.depthwise.data(), &st.y8[0][0], e2Width, &st.up16[0][0]);
            separableBlock (k, w.convt2, &st.up16[0][0], &st.y16[0][0], e1Width);

            addScaledSkip (w.conv1p, &st.e1[0][0], &st.y16[0][0], e1Width);
            depthwiseTransposed (w.convt1.depthwise.data(), &st.y16[0][0], e1Width, &st.depthwise[0][0]);
            separableBlock (k, w.convt1, &st.depthwise[0][0], &st.y32[0][0], e0Width);

            addScaledSkip (w.conv0p, &st.e0[0][0], &st.y32[0][0], e0Width);
            // conv0_out: 1 × 3 over all 64 channels to one, then the sigmoid;
            // each band's products with the three taps in one pass.
            k.dense (w.conv0Out.data(), nullptr, 16, C, &st.y32[0][0], C, &st.gainTaps[0][0], 16, erbBands, false, false);
            // dense gives gainTaps[f][j] as the sum over channels of tap j's weight times y32[f],
            // filling sixteen columns of which only the first three are read. The 1 × 3 sum along
            // bands drops taps outside the range, so band 0 uses tap 1 of band 0 and tap 2 of band
            // 1.
            for (int f = 0; f < erbBands; ++f)
            {
                float sum = w.conv0OutBias;
                for (int j = 0; j < 3; ++j)
                {
                    const int at = f + j - 1;
                    if (at >= 0 && at < erbBands)
                        sum += st.gainTaps[at][j];
                }
                st.gains[f] = fastSigmoid (sum);
            }
        }

        // Deep-filter decoder.
        matVec (w, w.dfLinearIn, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.dec; }, nullptr, true);
        gruStep (w, dfGru0, b, [] (StreamState& x) { return x.dec; }, [] (StreamState& x) { return x.hDf[0]; },
                 [] (StreamState& x) { return x.hDfNew[0]; });
        gruStep (w, dfGru1, b, [] (StreamState& x) { return x.hDfNew[0]; }, [] (StreamState& x) { return x.hDf[1]; },
                 [] (StreamState& x) { return x.hDfNew[1]; });
        matVec (w, w.dfSkip, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.skip; }, nullptr, false);
        // A linear skip from the embedding is added to the second GRU's new state before the final
        // product.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < hidden; ++j)
                s[i]->skip[j] = s[i]->hDfNew[1][j] + s[i]->skip[j];
        matVec (w, w.dfOut, b, [] (StreamState& x) { return x.skip; }, [] (StreamState& x) { return x.dfOut; }, nullptr, false);

        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            // After the tanh, coefs[f·pathwayChannels + o] becomes tanh(dfOut) plus pathway[f][o].
            k.tanhInPlace (st.dfOut, coefCount);

            // The c0 pathway: a 5 × 1 convolution over the last five frames'
            // c0 in two groups of 32 channels (the older four done ahead),
            // then 1 × 1 with bias.
            constexpr int out16 = NetworkWeights::pathwayOutputs;
            // The newest tap adds onto the older taps that pathwayHistory left in pathway5, so
            // that ahead step must have run for this frame. The 1 × 1 step with bias and ReLU then
            // gives pathway.
            k.dense (w.dfPathwayNewest.data(), nullptr, out16, C, &st.c0[0][0], C,
                     &st.pathway5[0][0], out16, dfBins, false, true);
            k.dense (w.dfPathwayPointwise.data(), w.dfPathwayBias.data(), out16, out16, &st.pathway5[0][0], out16,
                     &st.pathway[0][0], out16, dfBins, true, false);
            for (int f = 0; f < dfBins; ++f)
                for (int o = 0; o < pathwayChannels; ++o)
                    st.coefs[f * pathwayChannels + o] = st.dfOut[f * pathwayChannels + o] + st.pathway[f][o];
        }

        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            // Zeroed for every stream, passing or not, so the next frame's ahead work starts from
            // step 0.
            st.aheadSteps = 0;
            // A failing stream skips the commit below: its hidden states keep the last committed
            // values and its output buffers are left untouched.
            succeeded[i] = finite (st.hEncNew, hidden) && finite (&st.hErbNew[0][0], 2 * hidden)
                        && finite (&st.hDfNew[0][0], 2 * hidden) && finite (st.gains, erbBands) && finite (st.coefs, coefCount);
            if (! succeeded[i])
                continue;
            // Only now do the new states replace the old ones, so every step of this frame read
            // the previous frame's states.
            std::memcpy (st.hEnc, st.hEncNew, sizeof (st.hEnc));
            std::memcpy (st.hErb, st.hErbNew, sizeof (st.hErb));
            std::memcpy (st.hDf, st.hDfNew, sizeof (st.hDf));
            std::memcpy (frames[i].gainsOut, st.gains, sizeof (st.gains));
            std::memcpy (frames[i].coefsOut, st.coefs, sizeof (st.coefs));
        }
    }
}
