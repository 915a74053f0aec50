// brevonix-render: renders audio files through the BREVONIX VST3 bundle the way a host does.
#include "ProgressLine.h"
#include "RenderJob.h"
#include "RenderOptions.h"
#include "RenderPlan.h"
#include "RenderPool.h"
#include "platform/Platform.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>

namespace
{
    using namespace brevonix::render;

    // Builds the line printed for each successfully rendered file, with the parallel-channels note
    // added when its channels were rendered as separate units.
    std::string describe (const FileTask& task)
    {
        const auto& summary = task.summary;
        // The real-time factor is processing time over audio time: 2 s of work for 10 s of audio
        // gives 0.200, and a zero-length file reports 0 rather than dividing by zero.
        const double rtf = summary.durationSeconds > 0 ? summary.processingSeconds / summary.durationSeconds : 0.0;
        char line[256];
        std::snprintf (line, sizeof (line), "rendered %.2f s (%d ch, %.0f Hz) in %.2f s, real-time factor %.3f, latency %d samples compensated",
                       summary.durationSeconds, summary.channels, summary.sampleRate, summary.processingSeconds, rtf,
                       summary.latencySamples);
        return std::string (line) + (task.split ? ", channels in parallel" : "");
    }

    int workerCount (const RenderOptions& options)
    {
        // hardware_concurrency may return 0 when unknown, so at least one worker is used when no
        // job count was given.
        return options.jobs > 0 ? options.jobs : (int) std::max (1u, std::thread::hardware_concurrency());
    }

    /** More workers than files: the longest stereo files go channel by channel. */
    void splitForIdleWorkers (std::vector<std::unique_ptr<FileTask>>& tasks, int workers)
    {
        // Only tasks whose probe succeeded count as files; failed ones take no worker.
        const auto files = std::count_if (tasks.begin(), tasks.end(), [] (const auto& t) { return t->error.empty(); });
        std::vector<FileTask*> stereo;
        for (auto& task : tasks)
            if (canSplit (*task))
                stereo.push_back (task.get());
        // stable_sort keeps plan order among stereo files of equal length.
        std::stable_sort (stereo.begin(), stereo.end(), [] (auto* a, auto* b) { return a->length > b->length; });

        // Each split adds one unit of work, for one more worker.
        const auto splits = std::clamp<std::ptrdiff_t> (workers - files, 0, (std::ptrdiff_t) stereo.size());
        // workers - files may be negative and is clamped to 0; with 8 workers, 3 files and 2
        // splittable stereo ones, 5 is clamped to 2 and both stereo files are split. Every task
        // goes through prepareTask, flagged only when among the first splits entries.
        for (auto& task : tasks)
            prepareTask (*task, std::find (stereo.begin(), stereo.begin() + splits, task.get()) != stereo.begin() + splits);
    }

    // Returns the exit status: 0 on success, 2 for usage or planning errors, 1 when the plug-in
    // cannot load or any file fails. progressShown is handed to ProgressLine so main's error path
    // knows whether to blank a drawn progress line.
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

        // Initialises the framework's message manager on this thread, which then serves the
        // requests that workers make through runOnMessageThread.
        juce::ScopedJuceInitialiser_GUI juceInit;
        const auto& options = *parsed.options;
        const bool batch = options.rendersIntoFolder();
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // Process CPU time at the start, so the batch summary can report how many cores were busy
        // on average.
        const auto processorStarted = brevonix::platform::processCpuSeconds();

        const auto plan = planRenders (options);
        if (! plan.error.empty())
        {
            std::cerr << "brevonix-render: " << plan.error << "\n";
            return 2;
        }

        std::vector<std::unique_ptr<FileTask>> tasks;
        for (const auto& item : plan.items)
        {
            tasks.push_back (std::make_unique<FileTask>());
            tasks.back()->item = item;
            // A probe failure leaves its message in task->error; such tasks are reported below and
            // given no units.
            probeInput (*tasks.back());
        }
        const int workers = workerCount (options);
        splitForIdleWorkers (tasks, workers);

        // What each worker takes, longest files first so that none is left
        // alone with a long one at the end.
        std::vector<std::pair<FileTask*, int>> units;
        for (auto& task : tasks)
            if (task->error.empty())
                for (int unit = 0; unit < task->units(); ++unit)
                    units.emplace_back (task.get(), unit);
        // Units of one split file have equal length and stay next to each other after the stable
        // sort.
        std::stable_sort (units.begin(), units.end(), [] (const auto& a, const auto& b) { return a.first->length > b.first->length; });

        auto failureLine = [batch] (const FileTask& task) {
            return "brevonix-render: " + (batch ? task.item.inputPath + ": " : std::string()) + task.error;
        };

        // Probe failures are printed before rendering and already counted here; render failures
        // are added to the same total later.
        int failed = 0;
        for (auto& task : tasks)
            if (! task->error.empty())
            {
                std::cerr << failureLine (*task) << "\n";
                ++failed;
            }

        PluginFactory factory;
        // The bundle is loaded only when some unit is to be rendered, so a run whose inputs all
        // failed needs no plug-in and ends with status 1.
        if (! units.empty())
        {
            const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (
                juce::String (options.pluginPath.empty() ? defaultPluginPath() : options.pluginPath)));
            if (const auto error = factory.load (bundle); ! error.empty())
            {
                std::cerr << "brevonix-render: " << error << "\n";
                return 1;
            }
        }

        // Probe failures are left out of the file total that the progress line shows.
        const int filesToRender = (int) tasks.size() - failed;
        std::int64_t totalWork = 0;
        double totalSeconds = 0;
        for (auto& task : tasks)
        {
            totalWork += task->work();
            totalSeconds += task->error.empty() ? task->summary.durationSeconds : 0.0;
        }
        // The progress line is drawn only when the rendered audio totals more than 3 seconds.
        ProgressLine progress (totalWork, totalSeconds > 3.0, progressShown);   // only jobs that take a moment

        std::mutex finishedLock;
        std::vector<FileTask*> finished;   // by the workers, in the order they finish
        finished.reserve (tasks.size());
        size_t reported = 0;
        int filesDone = 0;
        // Takes the entries added since the last call under the lock, then prints outside it, so
        // workers pushing results never wait on console output; reported marks how far finished
        // has been printed.
        auto reportFinished = [&] {
            std::vector<FileTask*> fresh;
            {
                const std::lock_guard<std::mutex> lock (finishedLock);
                fresh.assign (finished.begin() + (std::ptrdiff_t) reported, finished.end());
                reported = finished.size();
            }
            for (auto* task : fresh)
            {
                ++filesDone;
                if (! task->error.empty())
                {
                    ++failed;
                    progress.printAbove (failureLine (*task));
                }
                else
                {
                    progress.printAbove ((batch ? task->item.inputPath + ": " : std::string()) + describe (*task));
                }
            }
            progress.draw (filesDone, filesToRender);
        };

        // Made here, so that nothing a worker does can throw past renderUnit.
        const std::function<void (int)> addProgress = [&progress] (int work) { progress.add (work); };
        // No more workers than units are started, so none is left without work; a true result from
        // renderUnit adds the task once to finished, which reportFinished counts as one file done.
        runOnWorkers ((int) units.size(), std::min (workers, (int) units.size()),
                      [&] (int index) {
                          auto& [task, unit] = units[(size_t) index];
                          if (renderUnit (*task, unit, options, factory, addProgress))
                          {
                              const std::lock_guard<std::mutex> lock (finishedLock);
                              finished.push_back (task);   // reserved: cannot throw
                          }
                      },
                      reportFinished);
        // One last call picks up anything that finished after runOnWorkers last reported.
        reportFinished();
        progress.clear();

        const double wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        if (batch)
        {
            // One file after another would keep about one core busy: the
            // cores this job kept busy on average estimate its speed-up.
            const double processorSeconds = brevonix::platform::processCpuSeconds() - processorStarted;
            std::fprintf (stderr, "total: %d file(s), %d failed, %.2f s of audio in %.2f s, real-time factor %.3f, "
                                  "%d worker(s) keeping %.1f cores busy\n",
                          (int) tasks.size(), failed, totalSeconds, wallSeconds,
                          totalSeconds > 0 ? wallSeconds / totalSeconds : 0.0,
                          std::min (workers, (int) units.size()), wallSeconds > 0 ? processorSeconds / wallSeconds : 0.0);
        }
        // Any failure, probe or render, gives status 1.
        return failed > 0 ? 1 : 0;
    }

    // Overwrites a drawn progress line with 70 spaces between carriage returns, then turns line
    // breaks into spaces so the message stays a single line.
    int fail (bool progressShown, std::string message)
    {
        if (progressShown)
            std::fprintf (stderr, "\r%70s\r", "");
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
        // progressShown is declared outside the try so each handler can still read it after run
        // has unwound.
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
