// brevonix-render: renders an audio file through the BREVONIX VST3 bundle the way a host does.
#include "RenderJob.h"
#include "RenderOptions.h"
#include "platform/Platform.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

namespace
{
    using namespace brevonix::render;

    int run (const std::vector<std::string>& args, bool& progressShown)
    {
        const auto parsed = parseArguments (args);
        if (parsed.helpRequested)
        {
            std::cout << usage() << "\n";
            return 0;
        }
        if (! parsed.options)
        {
            std::cerr << "brevonix-render: " << parsed.error << "\n" << usage() << "\n";
            return 2;
        }

        juce::ScopedJuceInitialiser_GUI juceInit;

        const auto& options = *parsed.options;
        auto progress = [&] (double fraction) {
            const int width = 40;
            const int filled = (int) (fraction * width + 0.5);
            std::fprintf (stderr, "\r[%-*s] %3d%%", width, std::string ((size_t) filled, '#').c_str(), (int) (fraction * 100 + 0.5));
            progressShown = true;
        };

        RenderSummary summary;
        const auto error = renderFile (options, summary, progress);
        if (progressShown)
            std::fprintf (stderr, "\r%60s\r", "");
        progressShown = false;

        if (! error.empty())
        {
            std::cerr << "brevonix-render: " << error << "\n";
            return 1;
        }

        const double rtf = summary.durationSeconds > 0 ? summary.processingSeconds / summary.durationSeconds : 0.0;
        std::fprintf (stderr, "rendered %.2f s (%d ch, %.0f Hz) in %.2f s, real-time factor %.3f, latency %d samples compensated\n",
                      summary.durationSeconds, summary.channels, summary.sampleRate, summary.processingSeconds, rtf,
                      summary.latencySamples);
        return 0;
    }

    int fail (bool progressShown, std::string message)
    {
        if (progressShown)
            std::fprintf (stderr, "\r%60s\r", "");
        for (auto& c : message)
            if (c == '\n' || c == '\r')
                c = ' ';
        std::fprintf (stderr, "brevonix-render: %s\n", message.c_str());
        return 1;
    }
}

int main (int argc, char* argv[])
{
    // Whatever goes wrong ends in one line and a failure status; unwinding
    // removes the temporary output file.
    bool progressShown = false;
    try
    {
        return run (brevonix::platform::commandLineArguments (argc, argv), progressShown);
    }
    catch (const std::bad_alloc&)
    {
        return fail (progressShown, "out of memory");
    }
    catch (const std::exception& e)
    {
        return fail (progressShown, e.what());
    }
    catch (...)
    {
        return fail (progressShown, "unexpected error");
    }
}
