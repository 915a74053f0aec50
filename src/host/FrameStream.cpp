#include "host/FrameStream.h"

#include <algorithm>

#include <cmath>
#include <numeric>

namespace brevonix
{
    FrameStream::FrameStream (FrameEngine& frameEngine) : engine (frameEngine) {}

    static void appendBlock (std::array<SampleQueue, 2>& queues, const float* const* channelData, int channels, int n)
    {
        for (int c = 0; c < channels; ++c)
            queues[(size_t) c].append (channelData[c], n);
    }

    /** Blocks of n samples it takes to gather `needed` more (at least one). */
    static int blocksOf (int needed, int n) noexcept
    {
        return n > 0 ? std::max (1, (needed + n - 1) / n) : 1;
    }

    /** The block's output per channel; a queue that cannot fill it (only before
        the first prepare) leaves that channel silent. */
    static void takeBlock (std::array<SampleQueue, 2>& queues, float* const* channelData, int channels, int n) noexcept
    {
        for (int c = 0; c < channels; ++c)
        {
            auto& queue = queues[(size_t) c];
            if (queue.size() >= n)
                queue.pop (channelData[c], n);
            else
                std::fill_n (channelData[c], n, 0.0f);
        }
    }

    namespace
    {
        std::int64_t floorDiv (std::int64_t a, std::int64_t b) noexcept
        {
            return a >= 0 ? a / b : -((-a + b - 1) / b);
        }

        std::int64_t ceilDiv (std::int64_t a, std::int64_t b) noexcept
        {
            return -floorDiv (-a, b);
        }

        /** Distance from a to b on a circle of the given length. */
        std::int64_t circularDistance (std::int64_t a, std::int64_t b, std::int64_t length) noexcept
        {
            const auto d = ((a - b) % length + length) % length;
            return std::min (d, length - d);
        }
    }

    int FrameStream::latencyForBase (int base48k) const
    {
        if (! usableRate)
            return 0;
        if (! needsResampling)
            return base48k;
        // The engine delays by the base less the one frame of buffering; at
        // the host rate that is seldom a whole number of samples.
        const auto total = ownDelay + (std::int64_t) (base48k - frameLength) * hostStep;
        const auto rounded = total >= 0 ? floorDiv (2 * total + timeUnit, 2 * timeUnit)
                                        : -floorDiv (-2 * total + timeUnit, 2 * timeUnit);
        return (int) rounded;
    }

    int FrameStream::latencyFor (int mode) const
    {
        const bool streaming = mode == 1 && engine.hasStreamingPath();
        return latencyForBase (streaming ? streamingLatencyBase : libraryLatencyBase);
    }

    void FrameStream::prepareConversion (int blockSize)
    {
        constexpr int half = ResamplerKernel::halfLength;

        // Rates are taken to a thousandth of a hertz, so the ratio is an exact
        // fraction and the two directions stay in step for ever. The factor 2
        // leaves room for an alignment half-way between two steps.
        const auto hostMilli = (std::int64_t) std::llround (hostSampleRate * 1000.0);
        const std::int64_t engineMilli = 48000000;
        const auto common = std::gcd (hostMilli, engineMilli);
        hostStep = 2 * (hostMilli / common);
        timeUnit = 2 * (engineMilli / common);
        const std::int64_t R = hostStep, D = timeUnit;
        const bool hostIsLower = R < D;
        hostFrameLength = (int) std::lround (hostSampleRate * frameLength / engineRate);
        kernel.build();

        // The reported latency is a whole number of host samples, but the
        // engine's delays (one per path, and none for the adapter alone) are
        // not at every rate. The converter's fractional alignment is chosen so
        // that every one of them lands as close to a whole sample as it can:
        // the centre of the shortest arc holding all their fractional parts.
        const std::int64_t engineDelays[] = { 0, libraryLatencyBase - frameLength, streamingLatencyBase - frameLength };
        std::int64_t wanted[3];
        for (int i = 0; i < 3; ++i)
            wanted[i] = (D - (engineDelays[i] * R) % D) % D;
        std::int64_t alignment = wanted[0], worst = D;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (const auto candidate : { wanted[i], ((wanted[i] + wanted[j]) / 2) % D, ((wanted[i] + wanted[j] + D) / 2) % D })
                {
                    std::int64_t distance = 0;
                    for (const auto w : wanted)
                        distance = std::max (distance, circularDistance (candidate, w, D));
                    if (distance < worst)
                    {
                        worst = distance;
                        alignment = candidate;
                    }
                }

        // Only the gathering converter (the one reading the lower rate) takes
        // the fractional offset; the spreading one starts on a sample.
        const auto offset = (D - alignment) % D;
        const auto inputOffset = hostIsLower ? offset : 0;
        const auto outputOffset = hostIsLower ? 0 : offset;

        // How many host samples must be queued on the way out so that the
        // queue never runs dry: the largest shortfall between the samples a
        // block has brought in and those converted back, just before a frame
        // completes. It depends on frame f only through (480 f R) mod D.
        const auto stride = std::gcd ((std::int64_t) frameLength * R, D);
        std::int64_t primed = 0;
        for (std::int64_t v = 0; v < D; v += stride)
        {
            const auto shortfall = hostIsLower
                ? floorDiv (v + (frameLength - 1) * R + inputOffset, D) + 2 * half - 1
                : ceilDiv (v + (frameLength - 1 + half) * R, D) - floorDiv (v - half * R - 1 - outputOffset, D) - 2;
            primed = std::max (primed, shortfall);
        }
        ownDelay = primed * D - offset;
        primedHostSamples = (int) primed;

        const double ratio = (double) R / (double) D;
        const int maxInputPerFrame = (int) std::ceil ((frameLength + 2 * half + 2) * std::max (1.0, ratio)) + 8;
        hostScratch.assign ((size_t) hostFrameLength + 64, 0.0f);
        engineScratch.assign ((size_t) frameLength, 0.0f);
        for (int c = 0; c < 2; ++c)
        {
            toEngine[(size_t) c].prepare (kernel, R, D, inputOffset, maxInputPerFrame);
            fromEngine[(size_t) c].prepare (kernel, D, R, outputOffset, frameLength);
            hostInputFifo[(size_t) c].reset (maxInputPerFrame + blockSize + 1);
            hostOutputFifo[(size_t) c].reset ((int) primed + blockSize + 2 * hostFrameLength + 64);
            engineInputFifo[(size_t) c].reset (frameLength);
            // Frames a long block completes wait here until the blocks use them.
            engineOutputFifo[(size_t) c].reset (2 * frameLength + (int) std::ceil (blockSize / std::max (ratio, 1e-3)) + 64);
        }
    }

    void FrameStream::prepare (double sampleRate, int maximumBlockSize)
    {
        const int blockSize = std::max (1, maximumBlockSize);

        hostSampleRate = sampleRate;
        usableRate = std::isfinite (sampleRate) && sampleRate >= lowestRate && sampleRate <= highestRate;
        needsResampling = usableRate && std::abs (sampleRate - engineRate) > 0.5;

        if (needsResampling)
            prepareConversion (blockSize);

        engine.prepare (engineRate, maximumBlockSize, 2);

        for (int c = 0; c < 2; ++c)
        {
            directInputFifo[(size_t) c].reset (frameLength + blockSize + 1);
            directOutputFifo[(size_t) c].reset (2 * frameLength + blockSize + 1);
        }
        reset();
    }

    void FrameStream::reset() noexcept
    {
        for (size_t c = 0; c < 2; ++c)
        {
            if (needsResampling)
            {
                toEngine[c].reset();
                fromEngine[c].reset();
                hostInputFifo[c].clear();
                hostOutputFifo[c].clear();
                hostOutputFifo[c].appendZeros (primedHostSamples);
                engineInputFifo[c].clear();
                engineOutputFifo[c].clear();
                engineFrame[c].fill (0.0f);
            }
            directInputFifo[c].clear();
            directOutputFifo[c].clear();
            directOutputFifo[c].appendZeros (frameLength);
            directFrame[c].fill (0.0f);
        }
    }

    void FrameStream::callEngine (std::array<float*, 2> frames, int channels) noexcept
    {
        if (channels < 2)
            frames[1] = nullptr;
        engine.processFrames (frames.data(), channels, frameLength);
    }

    void FrameStream::process (float* const* channelData, int channels, int n) noexcept
    {
        channels = std::min (channels, 2);
        if (channels <= 0 || n <= 0 || channelData == nullptr || ! usableRate)
            return;
        if (needsResampling)
            processResampled (channelData, channels, n);
        else
            processDirect (channelData, channels, n);
    }

    void FrameStream::processDirect (float* const* channelData, int channels, int n) noexcept
    {
        appendBlock (directInputFifo, channelData, channels, n);

        bool completedFrame = false;
        while (directInputFifo[0].size() >= frameLength)
        {
            completedFrame = true;
            for (int c = 0; c < channels; ++c)
                directInputFifo[(size_t) c].pop (directFrame[(size_t) c].data(), frameLength);

            callEngine ({ directFrame[0].data(), directFrame[1].data() }, channels);

            for (int c = 0; c < channels; ++c)
                directOutputFifo[(size_t) c].append (directFrame[(size_t) c].data(), frameLength);
        }
        if (! completedFrame)
            engine.prepareAhead (blocksOf (frameLength - directInputFifo[0].size(), n));

        takeBlock (directOutputFifo, channelData, channels, n);
    }

    void FrameStream::processResampled (float* const* channelData, int channels, int n) noexcept
    {
        appendBlock (hostInputFifo, channelData, channels, n);

        // The way in is converted as the host samples come, and the way out
        // only as far as each block needs: the block that completes a frame
        // carries its own share of the conversion, not a whole frame's. The
        // converters are continuous however the stream is cut, so the samples
        // are those of converting a frame at a time. A frame still runs in the
        // block that brings the last host sample it reaches (look-ahead
        // included).
        bool completedFrame = false;
        for (;;)
        {
            const int missing = frameLength - engineInputFifo[0].size();
            const int toPush = std::min (hostInputFifo[0].size(), toEngine[0].inputNeededFor (missing));
            for (int c = 0; c < channels; ++c)
            {
                auto& queue = hostInputFifo[(size_t) c];
                auto& converter = toEngine[(size_t) c];
                queue.pop (nullptr, converter.push (queue.data(), toPush));
                const int made = converter.pull (engineScratch.data(), std::min (converter.available(), missing));
                engineInputFifo[(size_t) c].append (engineScratch.data(), made);
            }
            if (engineInputFifo[0].size() < frameLength)
                break;
            completedFrame = true;

            for (int c = 0; c < channels; ++c)
                engineInputFifo[(size_t) c].pop (engineFrame[(size_t) c].data(), frameLength);
            callEngine ({ engineFrame[0].data(), engineFrame[1].data() }, channels);
            for (int c = 0; c < channels; ++c)
                engineOutputFifo[(size_t) c].append (engineFrame[(size_t) c].data(), frameLength);
        }
        if (! completedFrame)
            engine.prepareAhead (blocksOf (std::max (1, toEngine[0].inputNeededFor (frameLength - engineInputFifo[0].size()))
                                               - hostInputFifo[0].size(),
                                           n));

        for (int c = 0; c < channels; ++c)
        {
            auto& out = hostOutputFifo[(size_t) c];
            auto& converter = fromEngine[(size_t) c];
            auto& pending = engineOutputFifo[(size_t) c];
            while (out.size() < n)
            {
                if (converter.available() == 0)
                {
                    const int wanted = std::min (pending.size(), std::max (1, converter.inputNeededFor (n - out.size())));
                    const int taken = converter.push (pending.data(), wanted);
                    pending.pop (nullptr, taken);
                    if (converter.available() == 0)
                        break;
                }
                const int made = converter.pull (hostScratch.data(), std::min (converter.available(), (int) hostScratch.size()));
                out.append (hostScratch.data(), made);
            }
        }

        takeBlock (hostOutputFifo, channelData, channels, n);
    }
}
