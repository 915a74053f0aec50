#pragma once

#include "host/ResamplerKernel.h"

#include <cstdint>
#include <vector>

namespace brevonix
{
    /** Streaming band-limited rate conversion of one channel.

        Output sample k is the input's value at input time (k * step + offset) / unit,
        input sample 0 sitting at time 0 with silence before it. The time is
        kept as an exact fraction, so the conversion stays continuous however
        the stream is cut: nothing is dropped or repeated, and the phase is
        carried from call to call.

        When step <= unit the input is the lower rate: each output gathers
        the inputs around its position (offset must lie in [0, unit)). When
        step > unit the output is the lower rate: each input is spread over
        the outputs around it (offset must lie in (-step, 0]). Either way the
        kernel is zero-phase, so the conversion adds no delay of its own
        beyond the mapping above; it only needs look-ahead.

        Everything is sized in prepare; push, available, pull and
        inputNeededFor never allocate, and push takes no more than fits and
        pull makes no more than is available, so a caller that asks for too
        much gets zeros rather than memory past a buffer. */
    class Resampler
    {
    public:
        /** Sets the mapping and sizes the buffers for up to maxPush inputs per
            push between pulls that take what is available. The kernel must
            be built and outlive the resampler's use. */
        void prepare (const ResamplerKernel& kernel, std::int64_t step, std::int64_t unit, std::int64_t offset, int maxPush);

        /** Back to the state prepare left: no input taken, nothing to pull. Allocates nothing. */
        void reset() noexcept;

        /** How many more inputs make `outputs` further outputs available. */
        int inputNeededFor (int outputs) const noexcept;

        /** Takes n inputs; returns how many fitted (n when used as prepared). */
        int push (const float* input, int n) noexcept;

        /** Outputs that can be pulled now. */
        int available() const noexcept;

        /** Writes n outputs: the available ones, then zeros. Returns how many were real. */
        int pull (float* output, int n) noexcept;

    private:
        int availableGathering() const noexcept;
        int availableSpreading() const noexcept;
        int pullGathering (float* output, int n) noexcept;
        int pullSpreading (float* output, int n) noexcept;
        void dropSpread (int n) noexcept;
        void blendRows (std::int64_t remainder, std::int64_t denominator, const float*& lower, const float*& upper, float& weight) const noexcept;

        const ResamplerKernel* kernel = nullptr;
        bool gathering = true;
        std::int64_t step = 1, unit = 1;

        // Gathering: input history, and the next output's position in it.
        // Spreading: output accumulators, and the next input's position in them.
        std::vector<float> buffer;
        int held = 0;                 // gathering: inputs in the history; spreading: accumulators in use
        std::int64_t position = 0;    // whole part, an index into the buffer
        std::int64_t remainder = 0;   // fractional part, over unit (gathering) or step (spreading)
        std::int64_t startOffset = 0; // the offset prepare was given, as clamped
        int leadingOutputs = 0;       // spreading: accumulators before output 0, never handed out
        float gain = 1.0f;            // spreading: the kernel's sum over one output step of inputs
    };
}
