#pragma once

#include "inference/OrtApi.h"

#include <functional>
#include <string>
#include <vector>

namespace brevonix::bench
{
    /** How a step hands its outputs to the runtime. */
    enum class OutputMode
    {
        runtimeAllocated,   // outputs allocated by the runtime, inputs wrapped anew every run
        prebound,           // every input and output wraps a buffer bound once
        ioBinding           // the same buffers through an IoBinding per session
    };

    struct StepVariant
    {
        std::string name;
        OutputMode mode = OutputMode::prebound;
        std::function<void (Ort::SessionOptions&)> tune;   // applied after 1 thread, all optimisations
    };

    /** A per-frame step of the three networks, configurable for measuring the
        runtime's options; the production step is inference::ModelRunner. */
    class VariantStep
    {
    public:
        VariantStep (const Ort::Env& env, const std::string& networkDir, const StepVariant& variant);
        void run (const float* erb, const float* spec, float* gains, float* coefs);

    private:
        void runAllocated();
        void runPrebound();
        void runBound();

        OutputMode mode;
        Ort::Session enc { nullptr }, erbDec { nullptr }, dfDec { nullptr };
        Ort::MemoryInfo info { nullptr };
        std::vector<float> erbWin, specWin, c0Win, hEnc, hErb, hDf, emb, c0, lsnr, hEncOut, hErbOut, hDfOut, m, coefsBuf;
        std::vector<std::vector<float>> skips;
        std::vector<Ort::Value> encIn, encOut, erbIn, erbOut, dfIn, dfOut;
        Ort::IoBinding encBinding { nullptr }, erbBinding { nullptr }, dfBinding { nullptr };
    };
}
