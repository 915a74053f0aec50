// brevonix-render: renders an audio file through the BREVONIX VST3 bundle the way a host does.
#include "RenderJob.h"
#include "RenderOptions.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <iostream>

int main (int argc, char* argv[])
{
    using namespace brevonix::render;

    std::vector<std::string> args (argv + 1, argv + argc);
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
    bool progressShown = false;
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
