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

        bool finite (const float* v, int count) noexcept
        {
            // Any NaN or infinity makes the sum of v · 0 non-zero (NaN).
            float acc = 0.0f;
            for (int i = 0; i < count; ++i)
                acc += v[i] * 0.0f;
            return acc == 0.0f;
        }

        // Depthwise 1 × 3 convolution along frequency, zero padding 1, stride
        // 1 or 2: out[c][j] = Σ_k w[c][k] · in[c][j · stride + k − 1].
        void depthwise (const float* w, const float* in, int inWidth, float* out, int outWidth, int stride) noexcept
        {
            for (int c = 0; c < C; ++c)
            {
                const float* x = in + c * inWidth;
                const float* k = w + 3 * c;
                float* y = out + c * outWidth;
                for (int j = 0; j < outWidth; ++j)
                {
                    const int centre = j * stride;
                    float sum = 0.0f;
                    if (centre - 1 >= 0)
                        sum += k[0] * x[centre - 1];
                    sum += k[1] * x[centre];
                    if (centre + 1 < inWidth)
                        sum += k[2] * x[centre + 1];
                    y[j] = sum;
                }
            }
        }

        // Depthwise transposed 1 × 3 convolution, stride 2, padding 1,
        // output padding 1: width w in, 2w out; out[2i − 1 + k] += in[i] · w[k].
        void depthwiseTransposed (const float* w, const float* in, int inWidth, float* out) noexcept
        {
            const int outWidth = 2 * inWidth;
            for (int c = 0; c < C; ++c)
            {
                const float* x = in + c * inWidth;
                const float* k = w + 3 * c;
                float* y = out + c * outWidth;
                for (int o = 0; o < outWidth; ++o)
                {
                    // Even outputs come from tap 1 of input o/2; odd ones
                    // from tap 2 of input (o−1)/2 and tap 0 of input (o+1)/2.
                    if ((o & 1) == 0)
                        y[o] = x[o / 2] * k[1];
                    else
                    {
                        float sum = x[(o - 1) / 2] * k[2];
                        if ((o + 1) / 2 < inWidth)
                            sum += x[(o + 1) / 2] * k[0];
                        y[o] = sum;
                    }
                }
            }
        }

        // Pointers to the rows of a [channels][width] block.
        template <int Rows>
        void rowsOf (const float* block, int width, const float* (&rows)[Rows]) noexcept
        {
            for (int r = 0; r < Rows; ++r)
                rows[r] = block + r * width;
        }

        // x += max(0, w · skip + b), channel by channel.
        void addScaledSkip (const NetworkWeights::ChannelScale& p, const float* skip, float* x, int width) noexcept
        {
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < width; ++f)
                    x[c * width + f] += std::max (0.0f, p.weight[(std::size_t) c] * skip[c * width + f] + p.bias[(std::size_t) c]);
        }

        void separableBlock (const KernelSet& k, const NetworkWeights::SeparableConv& conv, const float* dw, float* out, int width) noexcept
        {
            const float* rows[C];
            rowsOf (dw, width, rows);
            k.pointwise (conv.pointwise.data(), conv.bias.data(), C, C, rows, out, width, true);
        }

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
            const float* x[maxStreams];
            float* y[maxStreams];
            b.pointers (in, x);
            b.pointers (out, y);
            w.kernels.matVec (m, x, y, b.n, bias, relu);
        }

        void recurrentProducts (const NetworkWeights& w, const Batch& b) noexcept
        {
            const auto product = [&] (int gru, auto hidden) {
                matVec (w, w.gru (gru).recurrent, b, hidden, [gru] (StreamState& s) { return s.recurrent[gru]; },
                        w.gru (gru).recurrentBias.data(), false);
            };
            product (encGru, [] (StreamState& s) { return s.hEnc; });
            product (erbGru0, [] (StreamState& s) { return s.hErb[0]; });
            product (erbGru1, [] (StreamState& s) { return s.hErb[1]; });
            product (dfGru0, [] (StreamState& s) { return s.hDf[0]; });
            product (dfGru1, [] (StreamState& s) { return s.hDf[1]; });
        }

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
        std::memset (this, 0, sizeof (StreamState));
    }

    void FrameEngine::prepare (const NetworkWeights& weights, StreamState* const* streams, int count) noexcept
    {
        for (int first = 0; first < count; first += maxStreams)
            prepareGroup (weights, streams + first, std::min (maxStreams, count - first));
    }

    void FrameEngine::prepareGroup (const NetworkWeights& w, StreamState* const* s, int n) noexcept
    {
        StreamState* pending[maxStreams];
        int todo = 0;
        for (int i = 0; i < n; ++i)
            if (! s[i]->recurrentReady)
                pending[todo++] = s[i];
        if (todo == 0)
            return;
        recurrentProducts (w, { pending, todo });
        for (int i = 0; i < todo; ++i)
            pending[i]->recurrentReady = true;
    }

    void FrameEngine::run (const NetworkWeights& weights, StreamState* const* streams, int count, const FrameIo* frames,
                           bool* succeeded) noexcept
    {
        for (int first = 0; first < count; first += maxStreams)
            runGroup (weights, streams + first, std::min (maxStreams, count - first), frames + first, succeeded + first);
    }

    void FrameEngine::runGroup (const NetworkWeights& w, StreamState* const* s, int n, const FrameIo* frames, bool* succeeded) noexcept
    {
        const KernelSet& k = w.kernels;
        const Batch b { s, n };
        prepareGroup (w, s, n);

        // Encoder: the two convolution paths over the feature windows.
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            const FrameIo& io = frames[i];

            for (int t = 0; t + 1 < featureFrames; ++t)
                std::memcpy (st.erbWindow[t], st.erbWindow[t + 1], sizeof (st.erbWindow[t]));
            std::memcpy (st.erbWindow[featureFrames - 1] + 1, io.erbFeatures, sizeof (float) * erbBands);
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int t = 0; t + 1 < featureFrames; ++t)
                    std::memcpy (st.specWindow[ch][t], st.specWindow[ch][t + 1], sizeof (st.specWindow[ch][t]));
                std::memcpy (st.specWindow[ch][featureFrames - 1] + 1, io.complexFeatures + ch * dfBins, sizeof (float) * dfBins);
            }

            // erb_conv0: 3 × 3 over (frame, band); its nine taps are shifted rows of the window.
            const float* taps[9];
            for (int t = 0; t < 3; ++t)
                for (int j = 0; j < 3; ++j)
                    taps[t * 3 + j] = st.erbWindow[t] + j;
            k.pointwise (w.erbConv0.data(), w.erbConv0Bias.data(), C, 9, taps, &st.e0[0][0], e0Width, true);

            depthwise (w.erbConv1.depthwise.data(), &st.e0[0][0], e0Width, &st.depthwise[0][0], e1Width, 2);
            separableBlock (k, w.erbConv1, &st.depthwise[0][0], &st.e1[0][0], e1Width);
            depthwise (w.erbConv2.depthwise.data(), &st.e1[0][0], e1Width, &st.depthwise[0][0], e2Width, 2);
            separableBlock (k, w.erbConv2, &st.depthwise[0][0], &st.e2[0][0], e2Width);
            depthwise (w.erbConv3.depthwise.data(), &st.e2[0][0], e2Width, &st.depthwise[0][0], e3Width, 1);
            separableBlock (k, w.erbConv3, &st.depthwise[0][0], &st.e3[0][0], e3Width);

            // df_conv0: 3 × 3 in two groups (real parts → channels 0–31,
            // imaginary parts → 32–63), then 1 × 1; its output is this frame's c0.
            for (int group = 0; group < 2; ++group)
            {
                for (int t = 0; t < 3; ++t)
                    for (int j = 0; j < 3; ++j)
                        taps[t * 3 + j] = st.specWindow[group][t] + j;
                k.pointwise (w.dfConv0.data() + group * (C / 2) * 9, nullptr, C / 2, 9, taps,
                             &st.wideConv[group * (C / 2)][0], dfBins, false);
            }
            st.c0Newest = (st.c0Newest + 1) % dfOrder;
            float* c0 = &st.c0Ring[st.c0Newest][0][0];
            {
                const float* rows[C];
                rowsOf (&st.wideConv[0][0], dfBins, rows);
                k.pointwise (w.dfConv0Pointwise.data(), w.dfConv0Bias.data(), C, C, rows, c0, dfBins, true);
            }
            depthwise (w.dfConv1.depthwise.data(), c0, dfBins, &st.depthwise[0][0], dfConv1Width, 2);
            separableBlock (k, w.dfConv1, &st.depthwise[0][0], &st.dfConv1[0][0], dfConv1Width);

            // Frequency-major, channel-minor, as the linear layer reads it.
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < dfConv1Width; ++f)
                    st.flat[f * C + c] = st.dfConv1[c][f];
        }

        matVec (w, w.dfFcEmb, b, [] (StreamState& x) { return x.flat; }, [] (StreamState& x) { return x.embIn; }, nullptr, true);
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < e3Width; ++f)
                    st.embIn[f * C + c] += st.e3[c][f];
        }
        matVec (w, w.encLinearIn, b, [] (StreamState& x) { return x.embIn; }, [] (StreamState& x) { return x.gruIn; }, nullptr, true);
        gruStep (w, encGru, b, [] (StreamState& x) { return x.gruIn; }, [] (StreamState& x) { return x.hEnc; },
                 [] (StreamState& x) { return x.hEncNew; });
        // The 512-wide embedding both decoders start from (their projection is the encoder's).
        matVec (w, w.encLinearOut, b, [] (StreamState& x) { return x.hEncNew; }, [] (StreamState& x) { return x.embWide; }, nullptr, true);
        {
            const float* x[maxStreams];
            float* y[maxStreams];
            b.pointers ([] (StreamState& st) { return st.embWide; }, x);
            b.pointers ([] (StreamState& st) { return &st.lsnrSum; }, y);
            k.matVec (w.lsnrWeights, x, y, n, &w.lsnrBias, false);
        }
        for (int i = 0; i < n; ++i)
            s[i]->lsnr = fastSigmoid (s[i]->lsnrSum) * w.lsnrScale + w.lsnrOffset;

        // ERB decoder.
        matVec (w, w.erbLinearIn, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.dec; }, nullptr, true);
        gruStep (w, erbGru0, b, [] (StreamState& x) { return x.dec; }, [] (StreamState& x) { return x.hErb[0]; },
                 [] (StreamState& x) { return x.hErbNew[0]; });
        gruStep (w, erbGru1, b, [] (StreamState& x) { return x.hErbNew[0]; }, [] (StreamState& x) { return x.hErb[1]; },
                 [] (StreamState& x) { return x.hErbNew[1]; });
        matVec (w, w.erbLinearOut, b, [] (StreamState& x) { return x.hErbNew[1]; }, [] (StreamState& x) { return x.decWide; }, nullptr, true);
        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            for (int c = 0; c < C; ++c)
                for (int f = 0; f < e3Width; ++f)
                    st.y8[c][f] = st.decWide[f * C + c];
            addScaledSkip (w.conv3p, &st.e3[0][0], &st.y8[0][0], e3Width);
            depthwise (w.convt3.depthwise.data(), &st.y8[0][0], e3Width, &st.up8[0][0], e3Width, 1);
            separableBlock (k, w.convt3, &st.up8[0][0], &st.y8[0][0], e3Width);

            addScaledSkip (w.conv2p, &st.e2[0][0], &st.y8[0][0], e2Width);
            depthwiseTransposed (w.convt2.depthwise.data(), &st.y8[0][0], e2Width, &st.up16[0][0]);
            separableBlock (k, w.convt2, &st.up16[0][0], &st.y16[0][0], e1Width);

            addScaledSkip (w.conv1p, &st.e1[0][0], &st.y16[0][0], e1Width);
            depthwiseTransposed (w.convt1.depthwise.data(), &st.y16[0][0], e1Width, &st.depthwise[0][0]);
            separableBlock (k, w.convt1, &st.depthwise[0][0], &st.y32[0][0], e0Width);

            addScaledSkip (w.conv0p, &st.e0[0][0], &st.y32[0][0], e0Width);
            for (int c = 0; c < C; ++c)
            {
                st.up32[c][0] = 0.0f;
                std::memcpy (&st.up32[c][1], st.y32[c], sizeof (float) * e0Width);
                st.up32[c][e0Width + 1] = 0.0f;
            }
            const float* taps[C * 3];
            for (int c = 0; c < C; ++c)
                for (int j = 0; j < 3; ++j)
                    taps[c * 3 + j] = st.up32[c] + j;
            k.pointwise (w.conv0Out.data(), &w.conv0OutBias, 1, C * 3, taps, st.gains, erbBands, false);
            for (float& g : st.gains)
                g = fastSigmoid (g);
        }

        // Deep-filter decoder.
        matVec (w, w.dfLinearIn, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.dec; }, nullptr, true);
        gruStep (w, dfGru0, b, [] (StreamState& x) { return x.dec; }, [] (StreamState& x) { return x.hDf[0]; },
                 [] (StreamState& x) { return x.hDfNew[0]; });
        gruStep (w, dfGru1, b, [] (StreamState& x) { return x.hDfNew[0]; }, [] (StreamState& x) { return x.hDf[1]; },
                 [] (StreamState& x) { return x.hDfNew[1]; });
        matVec (w, w.dfSkip, b, [] (StreamState& x) { return x.embWide; }, [] (StreamState& x) { return x.skip; }, nullptr, false);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < hidden; ++j)
                s[i]->skip[j] = s[i]->hDfNew[1][j] + s[i]->skip[j];
        matVec (w, w.dfOut, b, [] (StreamState& x) { return x.skip; }, [] (StreamState& x) { return x.dfOut; }, nullptr, false);

        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            k.tanhInPlace (st.dfOut, coefCount);

            // The c0 pathway: a 5 × 1 convolution over the last five frames'
            // c0 in two groups of 32 channels, then 1 × 1 with bias.
            constexpr int half = C / 2;
            const float* taps[half * dfOrder];
            for (int group = 0; group < 2; ++group)
            {
                for (int c = 0; c < half; ++c)
                    for (int t = 0; t < dfOrder; ++t)
                        taps[c * dfOrder + t] = st.c0Ring[(st.c0Newest + 1 + t) % dfOrder][group * half + c];
                k.pointwise (w.dfPathway.data() + group * dfOrder * half * dfOrder, nullptr, dfOrder, half * dfOrder, taps,
                             st.pathway5[group * dfOrder], dfBins, false);
            }
            const float* rows[pathwayChannels];
            rowsOf (&st.pathway5[0][0], dfBins, rows);
            k.pointwise (w.dfPathwayPointwise.data(), w.dfPathwayBias.data(), pathwayChannels, pathwayChannels, rows,
                         &st.pathway[0][0], dfBins, true);
            for (int f = 0; f < dfBins; ++f)
                for (int o = 0; o < pathwayChannels; ++o)
                    st.coefs[f * pathwayChannels + o] = st.dfOut[f * pathwayChannels + o] + st.pathway[o][f];
        }

        for (int i = 0; i < n; ++i)
        {
            StreamState& st = *s[i];
            st.recurrentReady = false;
            succeeded[i] = finite (st.hEncNew, hidden) && finite (&st.hErbNew[0][0], 2 * hidden)
                        && finite (&st.hDfNew[0][0], 2 * hidden) && finite (st.gains, erbBands) && finite (st.coefs, coefCount);
            if (! succeeded[i])
                continue;
            std::memcpy (st.hEnc, st.hEncNew, sizeof (st.hEnc));
            std::memcpy (st.hErb, st.hErbNew, sizeof (st.hErb));
            std::memcpy (st.hDf, st.hDfNew, sizeof (st.hDf));
            std::memcpy (frames[i].gainsOut, st.gains, sizeof (st.gains));
            std::memcpy (frames[i].coefsOut, st.coefs, sizeof (st.coefs));
        }
    }
}
