/*
 * Drives one DeepFilterNet library state for a single channel. createState builds and checks it;
 * processFrames then feeds it whole frames in place, applying the knob settings before each.
 * Frames it cannot process go through a delay line as long as the library's, so the output delay
 * does not change. stateUsed records whether any frame has reached the state since it was built or
 * reset.
 */
#include "ladspa/LibraryFrameEngine.h"

#include <algorithm>

namespace brevonix::ladspa
{
    namespace
    {
        // The plug-in's mapping of its two knobs onto the library's settings.
        float attenuationLimitFor (float strength) noexcept { return std::max (0.1f, strength * 100.0f); }
        // Strength 0.75 gives an attenuation limit of 75, and 0 gives the floor 0.1; voice protect
        // 0.85 gives a beta of 0.0075, and 0 gives 0.05.
        float postFilterBetaFor (float voiceProtect) noexcept { return (1.0f - voiceProtect) * 0.05f; }
    }

    LibraryFrameEngine::~LibraryFrameEngine()
    {
        freeState();
    }

    LibraryFrameEngine::Built LibraryFrameEngine::createState (const DfLibrary* boundLibrary, const std::string& modelArchive)
    {
        // Freed first, so that every early return leaves no state behind.
        freeState();
        if (boundLibrary == nullptr || ! boundLibrary->isBound())
            return Built::noLibrary;
        if (modelArchive.empty())
            return Built::noModel;

        // The state starts with the limit for the current strength; processFrames sets it again
        // before each frame.
        DFState* candidate = boundLibrary->create (modelArchive.c_str(), attenuationLimitFor (strength), nullptr);
        if (candidate == nullptr)
            return Built::noModel;

        // Only whole 480-sample frames can be handed over.
        if (boundLibrary->getFrameLength (candidate) != frameLength)
        {
            // The unfit state is freed here, because library and state are only stored once every
            // check has passed.
            boundLibrary->freeState (candidate);
            return Built::wrongFrameLength;
        }

        library = boundLibrary;
        state = candidate;
        stateUsed = false;
        return Built::state;
    }

    bool LibraryFrameEngine::resetState() noexcept
    {
        // The library's reset entry may be missing; the state is then left unchanged.
        if (state == nullptr || library->reset == nullptr)
            return false;
        library->reset (state);
        stateUsed = false;
        return true;
    }

    void LibraryFrameEngine::freeState() noexcept
    {
        if (state != nullptr && library != nullptr)
            library->freeState (state);
        state = nullptr;
        stateUsed = false;
    }

    void LibraryFrameEngine::prepare (double, int, int)
    {
        // The sample rate and block size are not used: the pass-through is one channel delayed by
        // the library's delay.
        passThrough.prepare (1, libraryDelaySamples);
    }

    void LibraryFrameEngine::prepareAhead (int blocksBeforeFrame) noexcept
    {
        if (state != nullptr)
            library->prepareAhead (&state, 1, blocksBeforeFrame);
    }

    void LibraryFrameEngine::processFrames (float* const* channelData, int channels, int samples) noexcept
    {
        if (channelData == nullptr || channels < 1 || channelData[0] == nullptr || samples <= 0)
            return;

        float* x = channelData[0];
        // A partial stretch, or a missing state, goes through the delay line, so the output keeps
        // the same delay as the denoised path.
        if (state == nullptr || samples != frameLength)
        {
            passThrough.process (0, x, x, samples);
            return;
        }

        // Both settings are applied before every frame, so a knob change counts from the next
        // frame.
        library->setAttenLim (state, attenuationLimitFor (strength));
        library->setPostFilterBeta (state, postFilterBetaFor (voiceProtect));
        // The library writes into a separate buffer, which is then copied back over the input
        // frame.
        library->processFrame (state, x, output.data());
        std::copy (output.begin(), output.end(), x);
        stateUsed = true;
    }
}
