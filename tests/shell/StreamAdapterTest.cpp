/*
 * Tests StreamAdapter, which gathers host blocks of any size into fixed frames for a FrameEngine
 * and resamples when the host rate is not 48 kHz. RecordingEngine stands in for the engine. It
 * passes audio through untouched and counts prepare and frame calls. It also notes the channel
 * count, the frame length and whether the second channel pointer was null. runAdapter feeds a
 * whole signal through process block by block, so tests can compare outputs across block
 * schedules, announced block sizes and rates. Latency figures, impulse delays, frame timing, mono
 * handling, the dry delay line and its length are each checked against fixed expected values.
 */
#include "host/StreamAdapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using brevonix::StreamAdapter;

namespace
{
    /** Leaves frames unchanged and records what the adapter handed over. */
    struct RecordingEngine : brevonix::FrameEngine
    {
        void prepare (double, int, int) override { ++prepareCalls; }
        void processFrames (float* const* data, int channels, int samples) noexcept override
        {
            ++frames;
            lastChannels = channels;
            lastSamples = samples;
            // Reading data[1] on every frame assumes the adapter hands over at least two pointers;
            // the mono test expects the second one to be null.
            secondPointerWasNull = data[1] == nullptr;
        }
        // Read live, so a test can flip `streaming` after prepare and expect latencyFor to change
        // at once.
        bool hasStreamingPath() const noexcept override { return streaming; }

        bool streaming = false;
        int prepareCalls = 0, frames = 0, lastChannels = 0, lastSamples = 0;
        bool secondPointerWasNull = false;
    };

    /** Runs a whole signal through the adapter in blocks of the given sizes (cycled). */
    std::vector<std::vector<float>> runAdapter (StreamAdapter& adapter, const std::vector<std::vector<float>>& input,
                                                const std::vector<int>& blockSizes, int bufferChannels = -1)
    {
        const int channels = (int) input.size();
        // A negative bufferChannels means one buffer channel per input channel.
        if (bufferChannels < 0)
            bufferChannels = channels;
        const int length = (int) input[0].size();
        std::vector<std::vector<float>> output (input.size(), std::vector<float> ((size_t) length));
        juce::AudioBuffer<float> buffer (bufferChannels, 1);
        size_t which = 0;
        for (int pos = 0; pos < length;)
        {
            // Block sizes cycle through the schedule and the last block is cut to what remains,
            // e.g. a 24000-sample signal in blocks of 4096 ends with a 3520-sample block.
            const int n = std::min (blockSizes[which++ % blockSizes.size()], length - pos);
            // avoidReallocating keeps the storage once it has grown; contents are not kept,
            // because every channel is overwritten by the copy below.
            buffer.setSize (bufferChannels, n, false, false, true);
            // When the buffer is wider than the input, the extra channels get a copy of the last
            // input channel, but only the first `channels` are read back.
            for (int c = 0; c < bufferChannels; ++c)
                buffer.copyFrom (c, 0, input[(size_t) std::min (c, channels - 1)].data() + pos, n);
            // At most two channels are declared active, so a wider buffer still reaches the
            // adapter as stereo.
            adapter.process (buffer, std::min (channels, 2));
            // The adapter must hand back the host's block length unchanged.
            EXPECT_EQ (buffer.getNumSamples(), n);
            for (int c = 0; c < channels; ++c)
                std::copy_n (buffer.getReadPointer (c), n, output[(size_t) c].data() + pos);
            pos += n;
        }
        return output;
    }

    // Uniform noise in [-0.5, 0.5) that is reproducible per seed, so separate runs can be compared
    // sample for sample.
    std::vector<float> testSignal (int length, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
        std::vector<float> x ((size_t) length);
        for (auto& v : x)
            v = dist (rng);
        return x;
    }

    int peakOf (const std::vector<float>& x)
    {
        // Index of the largest absolute value; on a tie max_element keeps the first one.
        return (int) (std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - x.begin());
    }
}

// Expected figures per rate: `library` and `streaming` are the latencyFor results for paths 0 and
// 1, and frameLength is the host frame length when resampling or 0 when not.
struct LatencyCase { double rate; int library; int streaming; int frameLength; };

class AdapterLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P (AdapterLatency, MatchesTableForBothPaths)
{
    const auto c = GetParam();
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (c.rate, 512);

    EXPECT_EQ (adapter.latencyFor (0), c.library);
    EXPECT_EQ (adapter.latencyFor (1), c.library) << "without streaming engines Vocal uses the library path";

    // Set after prepare, so latencyFor must consult the engine on each call rather than a value
    // fixed in prepare.
    engine.streaming = true;
    EXPECT_EQ (adapter.latencyFor (0), c.library);
    EXPECT_EQ (adapter.latencyFor (1), c.streaming);

    if (c.frameLength > 0)
    {
        EXPECT_TRUE (adapter.isResampling());
        EXPECT_EQ (adapter.getHostFrameLength(), c.frameLength);
    }
    else
    {
        EXPECT_FALSE (adapter.isResampling());
    }
}

// 48000.4 counts as 48 kHz and 48000.6 does not, so the adapter's tolerance for the native rate
// lies between 0.4 and 0.6; past it, both latencies change.
INSTANTIATE_TEST_SUITE_P (Rates, AdapterLatency, ::testing::Values (
    LatencyCase { 22050.0, 1009, 1450, 221 },
    LatencyCase { 44100.0, 1890, 2772, 441 },
    LatencyCase { 48000.0, 1920, 2880, 0 },
    LatencyCase { 48000.4, 1920, 2880, 0 },
    LatencyCase { 48000.6, 2047, 3007, 480 },
    LatencyCase { 88200.0, 3760, 5524, 882 },
    LatencyCase { 96000.0, 4093, 6013, 960 }));

// Before any prepare the adapter already reports a 441-sample host frame, and constructing it does
// not prepare the engine.
TEST (StreamAdapter, HostFrameLengthBeforeFirstPrepareIs441)
{
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    EXPECT_EQ (adapter.getHostFrameLength(), 441);
    EXPECT_EQ (engine.prepareCalls, 0);
}

class AdapterBlockSizes : public ::testing::TestWithParam<double> {};

// Whatever the block sizes, the output is the same signal: the adapter's
// buffering does not depend on how the host slices the stream.
TEST_P (AdapterBlockSizes, OutputDoesNotDependOnBlockSize)
{
    const double rate = GetParam();
    const int length = 24000;
    const std::vector<std::vector<float>> input { testSignal (length, 1), testSignal (length, 2) };

    // The first schedule ({512}) sets the reference; every later schedule must match it exactly,
    // not merely closely.
    std::vector<std::vector<float>> reference;
    const std::vector<std::vector<int>> schedules { { 512 }, { 1 }, { 64 }, { 441 }, { 4096 }, { 7, 1000, 1, 333, 2048, 13 } };
    for (const auto& blocks : schedules)
    {
        RecordingEngine engine;
        StreamAdapter adapter (engine);
        // Each adapter is prepared with the largest block its schedule will send.
        adapter.prepare (rate, *std::max_element (blocks.begin(), blocks.end()));
        auto out = runAdapter (adapter, input, blocks);
        if (reference.empty())
        {
            reference = out;
            continue;
        }
        for (size_t c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                ASSERT_EQ (out[c][(size_t) i], reference[c][(size_t) i]) << "block schedule starting " << blocks[0] << ", sample " << i;
    }
}

TEST_P (AdapterBlockSizes, RandomBlockSizesKeepTheStreamBalanced)
{
    const double rate = GetParam();
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (rate, 4096);

    std::mt19937 rng (7);
    std::uniform_int_distribution<int> size (1, 4096);
    // 200 random sizes from 1 to 4096, cycled over the 200000-sample signal.
    std::vector<int> blocks (200);
    for (auto& b : blocks)
        b = size (rng);
    const int length = 200000;
    const std::vector<std::vector<float>> input { testSignal (length, 3) };
    auto out = runAdapter (adapter, input, blocks);
    // No output sample after the first frame is a cleared block (a starved queue would zero whole blocks).
    int zeros = 0;
    // Counting starts at sample 2000. Fewer than 5 exact zeros allows for chance zeros in the
    // noise. A block cleared for lack of data would add as many zeros as its length.
    for (int i = 2000; i < length; ++i)
        zeros += out[0][(size_t) i] == 0.0f;
    EXPECT_LT (zeros, 5);
}

INSTANTIATE_TEST_SUITE_P (Rates, AdapterBlockSizes, ::testing::Values (48000.0, 44100.0, 22050.0, 96000.0));

// Rate and host block size; the 1-sample blocks push the buffering one sample at a time.
struct ImpulseCase { double rate; int block; };

class AdapterImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// The adapter's own buffering is one frame, plus the converters' look-ahead
// when resampling: the reported latency relies on it.
TEST_P (AdapterImpulse, DelaysByOneFramePlusTheConverters)
{
    const auto c = GetParam();
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (c.rate, c.block);

    const int length = 16000, at = 3000;

    // At 48 kHz nothing is converted, so the impulse must come out intact exactly one 480-sample
    // frame later.
    if (! adapter.isResampling())
    {
        auto out = runAdapter (adapter, { [&] { std::vector<float> x ((size_t) length, 0.0f); x[(size_t) at] = 1.0f; return x; }() }, { c.block });
        EXPECT_EQ (peakOf (out[0]) - at, 480);
        EXPECT_FLOAT_EQ (out[0][(size_t) (at + 480)], 1.0f);
        return;
    }

    // A smooth pulse survives the conversion whatever its phase; its centre
    // of mass gives the delay to a fraction of a sample.
    std::vector<float> x ((size_t) length, 0.0f);
    // Raised-cosine pulse 97 samples wide (i from -48 to 48), peaking at 1 on `at`.
    const int half = 48;
    for (int i = -half; i <= half; ++i)
        x[(size_t) (at + i)] = 0.5f + 0.5f * std::cos ((float) M_PI * (float) i / (float) half);
    auto out = runAdapter (adapter, { x }, { c.block });
    double weighted = 0, total = 0;
    // Summing only from `at` assumes the delayed pulse lies wholly after it, which holds while the
    // delay exceeds the 48-sample half-width.
    for (int i = at; i < length; ++i)
    {
        weighted += (double) i * out[0][(size_t) i];
        total += out[0][(size_t) i];
    }
    const double measured = weighted / total - at;
    // The centroid must agree with latencyForBase(480) to within half a sample.
    EXPECT_NEAR (measured, adapter.latencyForBase (480), 0.5) << "rate " << c.rate;
}

INSTANTIATE_TEST_SUITE_P (Rates, AdapterImpulse, ::testing::Values (
    ImpulseCase { 48000.0, 64 },
    ImpulseCase { 48000.0, 1 },
    ImpulseCase { 44100.0, 512 },
    ImpulseCase { 44100.0, 1 },
    ImpulseCase { 88200.0, 512 },
    ImpulseCase { 96000.0, 333 },
    ImpulseCase { 32000.0, 512 }));

TEST (StreamAdapter, FirstFrameRunsInTheBlockThatCompletesIt)
{
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (48000.0, 64);
    // Seven blocks of 64 make 448 samples, short of a 480-sample frame, so no frame runs; the
    // eighth brings 512, and the frame must run before that call returns.
    juce::AudioBuffer<float> block (2, 64);
    for (int b = 0; b < 7; ++b)
    {
        block.clear();
        adapter.process (block, 2);
        EXPECT_EQ (engine.frames, 0) << "after " << (b + 1) * 64 << " samples";
    }
    block.clear();
    adapter.process (block, 2);   // 512 samples in
    EXPECT_EQ (engine.frames, 1);
    EXPECT_EQ (engine.lastChannels, 2);
    EXPECT_FALSE (engine.secondPointerWasNull);
}

TEST (StreamAdapter, MonoHandsTheEngineANullSecondPointer)
{
    for (double rate : { 48000.0, 44100.0 })
    {
        RecordingEngine engine;
        StreamAdapter adapter (engine);
        adapter.prepare (rate, 512);
        juce::AudioBuffer<float> block (1, 512);
        block.clear();
        // Two 512-sample blocks give 1024 input samples, which the test expects to yield at least
        // one frame at either rate.
        adapter.process (block, 1);
        adapter.process (block, 1);
        EXPECT_GE (engine.frames, 1);
        EXPECT_EQ (engine.lastChannels, 1);
        EXPECT_TRUE (engine.secondPointerWasNull);
    }
}

TEST (StreamAdapter, BlockLongerThanAnnouncedStillWorks)
{
    const int length = 20000;
    const std::vector<std::vector<float>> input { testSignal (length, 5), testSignal (length, 6) };
    for (double rate : { 48000.0, 44100.0 })
    {
        // Both adapters get the same 4096-sample blocks, one prepared for 64 and one for 4096, so
        // the announced size must not change the output.
        RecordingEngine small, large;
        StreamAdapter announcedSmall (small), announcedLarge (large);
        announcedSmall.prepare (rate, 64);
        announcedLarge.prepare (rate, 4096);
        auto a = runAdapter (announcedSmall, input, { 4096 });
        auto b = runAdapter (announcedLarge, input, { 4096 });
        EXPECT_EQ (a, b) << rate;
    }
}

TEST (StreamAdapter, DrySignalIsTheInputDelayedByTheGivenLatency)
{
    RecordingEngine engine;
    StreamAdapter adapter (engine);
    adapter.prepare (48000.0, 256);
    // 1920 is the 48 kHz library latency from the latency table.
    const int latency = 1920, length = 12000;
    auto x = testSignal (length, 9);
    std::vector<float> dry ((size_t) length);
    // Mono 256-sample blocks; the last one holds 12000 - 46 * 256 = 224 samples.
    juce::AudioBuffer<float> block (1, 256);
    for (int pos = 0; pos < length; pos += 256)
    {
        const int n = std::min (256, length - pos);
        block.setSize (1, n, false, false, true);
        block.copyFrom (0, 0, x.data() + pos, n);
        adapter.makeDrySignal (block, 1, latency);
        std::copy_n (adapter.getDryBuffer().getReadPointer (0), n, dry.data() + pos);
    }
    // The first 1920 dry samples must be exact zeros, then the input shifted by 1920.
    for (int i = 0; i < length; ++i)
        ASSERT_EQ (dry[(size_t) i], i < latency ? 0.0f : x[(size_t) (i - latency)]) << i;

    // With no latency the dry signal is the input itself (write before read).
    block.setSize (1, 16);
    block.clear();
    block.setSample (0, 3, 0.5f);
    adapter.makeDrySignal (block, 1, 0);
    EXPECT_EQ (adapter.getDryBuffer().getSample (0, 3), 0.5f);
}

TEST (StreamAdapter, DelayLineHoldsTheLongestLatencyPlusABlock)
{
    RecordingEngine engine;
    engine.streaming = true;
    StreamAdapter adapter (engine);
    adapter.prepare (96000.0, 4096);
    EXPECT_EQ (adapter.latencyFor (1), 6013);
    // The larger of 8192 and block + latency + 1; here 4096 + 6013 + 1 = 10110 wins.
    EXPECT_EQ (adapter.getDelayLineLength(), std::max (8192, 4096 + 6013 + 1));
}
