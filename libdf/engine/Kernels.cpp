/*
 * Names the precisions and kernel variants, checks which variants this CPU can run, and hands out
 * the matching kernel set.
 */
#include "Kernels.h"

#include <initializer_list>

namespace brevonix::df::engine
{
    const char* nameOf (Precision p) noexcept
    {
        switch (p)
        {
            case Precision::fp32: return "fp32";
            case Precision::fp16: return "fp16";
            case Precision::int8: return "int8";
            case Precision::int8GruInputs: return "int8_gru_inputs";
            case Precision::int8Grus: return "int8_grus";
        }
        // Reached only for a value outside the enumeration.
        return "?";
    }

    const char* nameOf (KernelVariant v) noexcept
    {
        switch (v)
        {
            case KernelVariant::reference: return "reference";
            case KernelVariant::avx2: return "avx2";
            case KernelVariant::avx512: return "avx512";
            case KernelVariant::avx512vnni: return "avx512vnni";
        }
        return "?";
    }

    namespace
    {
        // Each wider variant needs every feature of the narrower one: avx512 also needs AVX2 and
        // FMA, and avx512vnni needs all of avx512's. Off x86-64 only reference runs.
        bool cpuRuns (KernelVariant v) noexcept
        {
           #if defined (__x86_64__) || defined (_M_X64)
            __builtin_cpu_init();
            const bool avx2 = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
            switch (v)
            {
                case KernelVariant::reference: return true;
                case KernelVariant::avx2: return avx2;
                case KernelVariant::avx512: return avx2 && __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512bw");
                case KernelVariant::avx512vnni: return cpuRuns (KernelVariant::avx512) && __builtin_cpu_supports ("avx512vnni");
            }
            return false;
           #else
            return v == KernelVariant::reference;
           #endif
        }
    }

    const KernelSet* kernelsFor (KernelVariant v) noexcept
    {
        // A variant the CPU cannot run yields null before its kernels are asked for; a set that
        // was not built in also yields null.
        if (! cpuRuns (v))
            return nullptr;
        switch (v)
        {
            case KernelVariant::reference: return &referenceKernels();
            case KernelVariant::avx2: return avx2Kernels();
            case KernelVariant::avx512: return avx512Kernels();
            case KernelVariant::avx512vnni: return avx512VnniKernels();
        }
        return nullptr;
    }

    KernelVariant bestVariant() noexcept
    {
        // Tried fastest first; reference always runs, so it is the fallback.
        for (auto v : { KernelVariant::avx512vnni, KernelVariant::avx512, KernelVariant::avx2 })
            if (kernelsFor (v) != nullptr)
                return v;
        return KernelVariant::reference;
    }
}
