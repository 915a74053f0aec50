#pragma once

#include <cstdint>

namespace brevonix::pipeline
{
    /** Looks at one channel's input hops before they reach the features.

        It reads every sample that is not finite, or so large that no real
        signal has it (the band powers would overflow), as silence.

        And it lets a channel rest through a stretch of near-silence: fed
        near-silent frames for a while, the networks' recurrent states settle
        where they take many seconds to leave, and the running normalisations
        decay towards zero, so the speech that follows would be denoised
        worse the longer the silence was. Once the input has stayed below
        the quiet level for `framesBeforeRest` hops, the channel rests:
        nothing is analysed or run and the output is silent. The next hop
        with signal in it restarts the channel from its initial state, so it
        meets the speech exactly as a fresh start would. The output around
        the switch is silent anyway: every hop the channel still owed when it
        went to rest was quiet. */
    class InputGate
    {
    public:
        enum class Step
        {
            process,   // run the hop as usual
            rest,      // skip the hop; the output is silent
            restart    // reset the channel's state, then run the hop
        };

        /** Mean square of a quiet hop: −80 dBFS RMS, below any room tone a
            microphone picks up, above dither and converter noise. */
        static constexpr float quietMeanSquare = 1.0e-8f;

        /** Quiet hops before the channel rests. More than the five hops of
            output a channel owes after its input falls silent. */
        static constexpr int framesBeforeRest = 8;

        /** Magnitudes above this (+200 dBFS) are no signal: the sample is
            read as silence, like a NaN. */
        static constexpr float largestSample = 1.0e10f;

        /** Copies n samples of `in` into `clean` (the two may be the same),
            reading unusable samples as 0, and decides what the channel does
            with the hop. */
        Step admit (const float* in, float* clean, int n) noexcept;

        /** Forgets any quiet stretch (the channel was reset). */
        void reset() noexcept { quietFrames = 0; }

        bool isResting() const noexcept { return quietFrames > framesBeforeRest; }

        /** Restarts after a rest since construction (for tests and figures). */
        std::int64_t restarts() const noexcept { return restartCount; }

    private:
        int quietFrames = 0;
        std::int64_t restartCount = 0;
    };
}
