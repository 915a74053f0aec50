// The microphone's LADSPA module with the real library, driven as PipeWire's
// filter-chain drives it: 48 kHz, periods of 64 and 512 samples, the speech
// recording over and over. Per period size: the process's heap calls on the
// calling thread while run() runs, the CPU per channel (run()'s thread CPU
// over the audio's duration), and the longest run() against its period.
#include "LadspaPlugin.h"
#include "MallocCounter.h"
#include "WavFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    double threadCpuSeconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
    }
}

int main (int argc, char** argv)
{
    try
    {
        const std::string module = argc > 1 ? argv[1] : BENCH_LADSPA_MODULE;
        const double seconds = argc > 2 ? std::stod (argv[2]) : 30.0;
        const auto speech = brevonix::test::readWavFirstChannel (BENCH_AUDIO);
        if (speech.empty())
            throw std::runtime_error ("no speech recording");
        const auto* descriptor = brevonix::test::loadDescriptor (module);
        if (descriptor == nullptr)
            throw std::runtime_error ("cannot load " + module);

        std::printf ("\n## The LADSPA module (the microphone), 48 kHz, %.0f s of speech per period size, back to back\n\n", seconds);
        std::printf ("| period | CPU per channel (x real time) | longest run (ms) | period (ms) | heap calls |\n|---|---|---|---|---|\n");
        for (unsigned long period : { 64ul, 512ul })
        {
            brevonix::test::LadspaPlugin plugin (descriptor, 48000);
            plugin.activate();
            plugin.reserve ((int) period);
            plugin.connect (false);
            float* in = plugin.inputData();
            const long periods = (long) (seconds * 48000.0 / (double) period);
            // The first second is not counted (the library's state is built at activation).
            const long warm = (long) (48000 / period);
            long heapCalls = 0;
            double cpu = 0.0, longest = 0.0;
            for (long p = 0; p < warm + periods; ++p)
            {
                for (unsigned long i = 0; i < period; ++i)
                    in[i] = speech[(std::size_t) ((p * (long) period + (long) i) % (long) speech.size())];
                const long before = brevonix::bench::allocationCount();
                const double c0 = threadCpuSeconds();
                const auto t0 = std::chrono::steady_clock::now();
                brevonix::bench::armAllocationCount (true);
                plugin.runBuffered (period);
                brevonix::bench::armAllocationCount (false);
                const auto t1 = std::chrono::steady_clock::now();
                const double c1 = threadCpuSeconds();
                if (p < warm)
                    continue;
                heapCalls += brevonix::bench::allocationCount() - before;
                cpu += c1 - c0;
                longest = std::max (longest, std::chrono::duration<double, std::milli> (t1 - t0).count());
            }
            std::printf ("| %lu | %.4f | %.3f | %.3f | %ld |\n", period, cpu / seconds, longest, 1000.0 * (double) period / 48000.0, heapCalls);
            std::fflush (stdout);
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "brevonix_ladspa_bench: %s\n", e.what());
        return 1;
    }
}
