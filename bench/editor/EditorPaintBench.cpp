// Paint cost of the editor in the software renderer: a full window repaint, and
// one 60 Hz tick (drain and analyse both taps, repaint the spectrum).
#include "editor/BrevonixEditor.h"
#include "shell/BrevonixProcessor.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
    using brevonix::BrevonixEditor;
    using brevonix::BrevonixProcessor;

    // Window bundles a processor, the editor it creates and an 800 x 488 ARGB image, so each
    // benchmark paints the editor into memory rather than onto a screen.
    struct Window
    {
        BrevonixProcessor processor;
        // The cast expects createEditor to return a BrevonixEditor. The unique_ptr owns it, and
        // because members are destroyed in reverse order, the editor goes before the processor it
        // was made from.
        std::unique_ptr<BrevonixEditor> editor { static_cast<BrevonixEditor*> (processor.createEditor()) };
        juce::Image target { juce::Image::ARGB, 800, 488, true };
        // phase carries the sine across calls, so consecutive feeds continue one waveform instead
        // of restarting at zero.
        double phase = 0.0;

        void feedTaps (int samples)
        {
            // The input tap gets a sine of amplitude 0.8 and the output tap one of 0.1, so the two
            // analysed spectra differ visibly.
            for (auto [fifo, ring, gain] : { std::tuple { &processor.inputTapFifo, processor.inputTapBuffer, 0.8f },
                                             std::tuple { &processor.outputTapFifo, processor.outputTapBuffer, 0.1f } })
            {
                const auto scope = fifo->write (samples);
                for (int i = 0; i < scope.blockSize1 + scope.blockSize2; ++i)
                {
                    // The write scope can split the reserved region in two where the ring wraps. i
                    // runs over both blocks and index maps it: with blockSize1 = 300, i = 300
                    // lands at startIndex2.
                    const int index = i < scope.blockSize1 ? scope.startIndex1 + i : scope.startIndex2 + i - scope.blockSize1;
                    ring[index] = gain * (float) std::sin (phase + 0.13 * i);
                }
            }
            // The phase advances by the same 0.13 per sample used above, so the next call picks up
            // where this one stopped.
            phase += 0.13 * samples;
        }
    };

    void fullRepaint (benchmark::State& state)
    {
        Window window;
        window.feedTaps (800);
        // One tick before the timed loop gives the repainted spectrum analysed data instead of an
        // empty display.
        window.editor->runTimerTick();
        for (auto _ : state)
        {
            juce::Graphics g (window.target);
            window.editor->paintEntireComponent (g, false);
            benchmark::DoNotOptimize (window.target.getPixelAt (400, 200));
        }
    }

    void timerTick (benchmark::State& state)
    {
        Window window;
        for (auto _ : state)
        {
            window.feedTaps (800);   // one tick of audio at 48 kHz
            window.editor->runTimerTick();
            juce::Graphics g (window.target);
            // The origin moves to the spectrum's position, so it paints where it sits inside the
            // editor and the sampled pixel is comparable with fullRepaint.
            g.setOrigin (window.editor->spectrum.getPosition());
            window.editor->spectrum.paintEntireComponent (g, false);
            benchmark::DoNotOptimize (window.target.getPixelAt (400, 200));
        }
    }

    void tapAnalysisOnly (benchmark::State& state)
    {
        Window window;
        for (auto _ : state)
        {
            window.feedTaps (800);
            window.editor->spectrum.pullFromProcessor();
        }
    }

    void staticLayerRender (benchmark::State& state)
    {
        Window window;
        for (auto _ : state)
            window.editor->resized();   // re-renders the 2400 x 1464 cache
    }
}

BENCHMARK (fullRepaint)->Unit (benchmark::kMicrosecond);
BENCHMARK (timerTick)->Unit (benchmark::kMicrosecond);
BENCHMARK (tapAnalysisOnly)->Unit (benchmark::kMicrosecond);
BENCHMARK (staticLayerRender)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
