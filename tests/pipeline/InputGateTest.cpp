/*
 * InputGate takes each hop and writes a cleaned copy, with non-finite samples and samples beyond
 * largestSample set to 0. It judges the hop quiet below −80 dBFS RMS. After framesBeforeRest quiet
 * hops in a row it says rest, and the first loud hop after a rest says restart. The tests check
 * the cleaning and judging hop by hop, the process/rest/restart sequence, and that a ChannelEngine
 * leaving silence matches a fresh one. They also check that a non-finite network result silences
 * its hop and makes the engine start afresh.
 */
#include "TestNetworks.h"
#include "pipeline/InputGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace brevonix::pipeline::testing
{
    namespace
    {
        std::vector<float> noiseHop (double dbfs, uint32_t seed = 5)
        {
            std::mt19937 rng (seed);
            // Gaussian noise whose standard deviation, and so RMS, is 10^(dBFS/20). The fixed seed
            // makes every hop the same across runs.
            std::normal_distribution<float> gaussian (0.0f, (float) std::pow (10.0, dbfs / 20.0));
            std::vector<float> hop (hopSize);
            for (auto& x : hop)
                x = gaussian (rng);
            return hop;
        }

        std::vector<float> zeros (int frames = 1) { return std::vector<float> ((size_t) (frames * hopSize), 0.0f); }
    }

    struct HopCase
    {
        const char* name;
        std::vector<float> hop;
        bool quiet;
    };

    class InputGateHop : public ::testing::TestWithParam<HopCase> {};

    // A hop counts as quiet below −80 dBFS RMS; unusable samples read as 0.
    TEST_P (InputGateHop, IsCleanedAndJudged)
    {
        const auto& c = GetParam();
        InputGate gate;
        std::vector<float> clean (c.hop.size());
        // Admitting the hop framesBeforeRest + 1 times gives a quiet hop enough repeats to reach
        // rest.
        for (int i = 0; i <= InputGate::framesBeforeRest; ++i)
            gate.admit (c.hop.data(), clean.data(), hopSize);
        EXPECT_EQ (gate.isResting(), c.quiet) << c.name;
        for (size_t i = 0; i < clean.size(); ++i)
        {
            const float x = c.hop[i];
            // Each expected sample is the input when it is finite and within largestSample, and 0
            // otherwise.
            const float expected = std::isfinite (x) && std::fabs (x) <= InputGate::largestSample ? x : 0.0f;
            ASSERT_EQ (clean[i], expected) << c.name << ", sample " << i;
        }
    }

    std::vector<float> withEvery (std::vector<float> hop, size_t step, float value)
    {
        for (size_t i = 0; i < hop.size(); i += step)
            hop[i] = value;
        return hop;
    }

    INSTANTIATE_TEST_SUITE_P (Hops, InputGateHop, ::testing::Values (
        HopCase { "DigitalZeros", zeros(), true },
        HopCase { "NoiseAtMinus100", noiseHop (-100.0), true },
        HopCase { "NoiseAtMinus90", noiseHop (-90.0), true },
        HopCase { "NoiseAtMinus70", noiseHop (-70.0), false },
        HopCase { "OneClickInSilence", withEvery (zeros(), 1000, 0.01f), false },
        HopCase { "NaNAndInfinity", withEvery (withEvery (zeros(), 2, std::numeric_limits<float>::quiet_NaN()), 3,
                                               -std::numeric_limits<float>::infinity()), true },
        HopCase { "HugeFiniteSamples", std::vector<float> (hopSize, 1.0e20f), true },
        HopCase { "HugeAmongSignal", withEvery (noiseHop (-20.0), 7, -3.0e38f), false }),
        [] (const auto& info) { return std::string (info.param.name); });

    TEST (InputGateSequence, RestsAfterEightQuietHopsAndRestartsOnSignal)
    {
        InputGate gate;
        auto loud = noiseHop (-20.0);
        auto quiet = zeros();
        std::vector<float> clean (hopSize);
        const auto admit = [&] (std::vector<float>& hop) { return gate.admit (hop.data(), clean.data(), hopSize); };

        // One loud hop, then framesBeforeRest quiet hops still processed, then rest. The next loud
        // hop gives restart and then process, and the restart is counted once.
        EXPECT_EQ (admit (loud), InputGate::Step::process);
        for (int i = 0; i < InputGate::framesBeforeRest; ++i)
            EXPECT_EQ (admit (quiet), InputGate::Step::process) << "quiet hop " << i << ": the channel still owes output";
        EXPECT_EQ (admit (quiet), InputGate::Step::rest);
        EXPECT_EQ (admit (quiet), InputGate::Step::rest);
        EXPECT_EQ (admit (loud), InputGate::Step::restart);
        EXPECT_EQ (admit (loud), InputGate::Step::process);
        EXPECT_EQ (gate.restarts(), 1);

        // A pause shorter than the rest threshold changes nothing.
        for (int i = 0; i < InputGate::framesBeforeRest; ++i)
            admit (quiet);
        EXPECT_EQ (admit (loud), InputGate::Step::process);
        EXPECT_EQ (gate.restarts(), 1);
    }

    // Speech after any length of silence meets an engine in exactly the state
    // of a fresh start, and the silence itself runs no network.
    TEST (ChannelEngineSilence, SignalAfterSilenceEqualsAFreshStart)
    {
        // Nine hops is just past the rest threshold, while 6000 hops is a long silence. After
        // each, the engine must continue exactly as a fresh engine would.
        for (const int silentHops : { 9, 50, 6000 })
        {
            auto rested = makeEngine<ScramblingNetworks>();
            auto fresh = makeEngine<ScramblingNetworks>();
            runEngine (*rested, noiseSignal (20, 3));
            const auto silenceOut = runEngine (*rested, zeros (silentHops));
            const int runsAfterSilence = static_cast<ScramblingNetworks&> (rested->networks()).runs;

            const auto signal = noiseSignal (30, 11);
            EXPECT_EQ (runEngine (*rested, signal), runEngine (*fresh, signal)) << silentHops << " silent hops";
            // The networks may run at most once per loud hop plus once per quiet hop before rest.
            EXPECT_LE (runsAfterSilence, 20 + InputGate::framesBeforeRest) << "the networks rest with the input";
            if (silentHops > 20)
            {
                // Once the silence is long enough, the last four hops of output are exactly 0.
                EXPECT_TRUE (std::all_of (silenceOut.end() - 4 * hopSize, silenceOut.end(), [] (float v) { return v == 0.0f; }));
            }
        }
    }

    /** Networks that go wrong on one run in a chosen way. */
    class FaultyNetworks : public NeutralNetworks
    {
    public:
        enum class Fault { nanGain, infiniteCoefficient, nonFiniteState };
        FaultyNetworks (Fault f, int run) : fault (f), faultyRun (run) {}

        void resetState() override { ++resets; }

        bool runNetworks (const float* e, const float* c, float* g, float* k) override
        {
            // Post-increment, so faultyRun 9 corrupts the tenth call.
            const bool faulty = calls++ == faultyRun;
            NeutralNetworks::runNetworks (e, c, g, k);
            if (! faulty)
                return true;
            switch (fault)
            {
                // Each fault runs the neutral networks first and then spoils one output: a NaN
                // gain, an infinite coefficient, or a false return reporting bad state.
                case Fault::nanGain:             g[7] = std::numeric_limits<float>::quiet_NaN(); return true;
                case Fault::infiniteCoefficient: k[123] = std::numeric_limits<float>::infinity(); return true;
                case Fault::nonFiniteState:      return false;
            }
            return true;
        }

        Fault fault;
        int faultyRun;
        int calls = 0;
        int resets = 0;
    };

    class ChannelEngineFault : public ::testing::TestWithParam<FaultyNetworks::Fault> {};

    // A network step that comes out non-finite silences the hop that needs
    // it and starts the engine afresh, instead of carrying NaN into every
    // later frame.
    TEST_P (ChannelEngineFault, SilencesTheHopAndStartsAfresh)
    {
        auto engine = std::make_unique<ChannelEngine> (std::make_unique<FaultyNetworks> (GetParam(), 9));
        // A reset here puts the engine into its starting state before the run.
        engine->resetState();
        auto reference = makeEngine<NeutralNetworks>();

        // Runs on hops 2 … 13; the fault on hop 11's, whose answer the last hop needs.
        const auto before = noiseSignal (14, 21);
        auto out = runEngine (*engine, before);
        // The fault must be counted once, silence only the last hop, and leave every output sample
        // finite.
        EXPECT_EQ (engine->nonFiniteResets(), 1);
        EXPECT_TRUE (std::all_of (out.end() - hopSize, out.end(), [] (float v) { return v == 0.0f; }));
        EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float v) { return std::isfinite (v); }));

        const auto after = noiseSignal (20, 22);
        // After the fault the engine must match a fresh NeutralNetworks engine bit for bit.
        EXPECT_EQ (runEngine (*engine, after), runEngine (*reference, after)) << "continues as a fresh engine";
    }

    INSTANTIATE_TEST_SUITE_P (Faults, ChannelEngineFault, ::testing::Values (
        FaultyNetworks::Fault::nanGain, FaultyNetworks::Fault::infiniteCoefficient, FaultyNetworks::Fault::nonFiniteState));
}
