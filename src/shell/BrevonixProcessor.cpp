#include "shell/BrevonixProcessor.h"
#include "shell/ParameterLayout.h"
#include "shell/PluginIdentity.h"
#include "host/ModelAssets.h"
#include "editor/BrevonixEditor.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace brevonix
{
    namespace
    {
        // The framework's XML reader steps over a multi-byte sequence without
        // looking at it, so a truncated one would make it read past the text.
        bool isWellFormedUtf8 (const juce::uint8* text, int length)
        {
            for (int i = 0; i < length;)
            {
                const auto lead = text[i];
                const int extra = lead < 0x80 ? 0
                                : (lead >= 0xc2 && lead <= 0xdf) ? 1
                                : (lead >= 0xe0 && lead <= 0xef) ? 2
                                : (lead >= 0xf0 && lead <= 0xf4) ? 3 : -1;
                if (extra < 0 || extra >= length - i)
                    return false;
                for (int k = 1; k <= extra; ++k)
                    if ((text[i + k] & 0xc0) != 0x80)
                        return false;
                i += extra + 1;
            }
            return true;
        }

        // The framework's XML reader loops forever on a processing instruction
        // followed by text inside an element, expands DTD entities without
        // limit, and reads past the end of the text on some malformed entity
        // references. The state we write has only the leading declaration and
        // no entities, so any other "<?", any "<!" but a comment and any "&"
        // but the five predefined entities are refused.
        bool hasOnlyPlainMarkup (const juce::uint8* bytes, int length)
        {
            const std::string_view text (reinterpret_cast<const char*> (bytes), (size_t) length);
            std::size_t from = text.find_first_not_of (" \t\r\n");
            if (from == std::string_view::npos)
                return true;
            if (text.compare (from, 2, "<?") == 0)
            {
                const auto end = text.find ("?>", from + 2);
                if (end == std::string_view::npos)
                    return false;
                from = end + 2;
            }
            for (auto i = text.find ('<', from); i != std::string_view::npos; i = text.find ('<', i + 1))
            {
                if (text.compare (i, 2, "<?") == 0)
                    return false;
                if (text.compare (i, 2, "<!") == 0 && text.compare (i, 4, "<!--") != 0)
                    return false;
            }
            for (auto i = text.find ('&'); i != std::string_view::npos; i = text.find ('&', i + 1))
            {
                const auto rest = text.substr (i);
                bool predefined = false;
                for (const char* entity : { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" })
                    predefined = predefined || rest.rfind (entity, 0) == 0;
                if (! predefined)
                    return false;
            }
            return true;
        }

        /** The last guard before the host: whatever went wrong upstream or
            in here, no NaN or infinity leaves the plug-in. */
        void silenceNonFinite (float* samples, int n) noexcept
        {
            for (int i = 0; i < n; ++i)
                if (! std::isfinite (samples[i]))
                    samples[i] = 0.0f;
        }

        // The state we write is under 1 KB; nothing a host hands back needs more.
        constexpr int maxStateBytes = 64 * 1024;

        // Our state nests two levels: "Parameters" and its "PARAM" children.
        constexpr int maxStateDepth = 2;

        bool isNameChar (char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_' || c == '-' || c == ':' || c == '.';
        }

        bool isSpace (char c)
        {
            return c == ' ' || c == '\t' || c == '\r' || c == '\n';
        }

        // The framework's XML reader recurses once per nested element, so a
        // state of many nested tags overflows the stack before it can fail.
        // This walks the tags the way that reader does and refuses any element
        // deeper than maxDepth, and any tag it cannot read the same way for
        // sure (the reader goes on after some errors, so a tag it reads
        // differently could hide nesting from this count).
        bool nestsNoDeeperThan (const juce::uint8* bytes, int length, int maxDepth)
        {
            const std::string_view text (reinterpret_cast<const char*> (bytes), (size_t) length);
            constexpr auto npos = std::string_view::npos;
            const auto size = text.size();
            int depth = 0;

            auto skipSpace = [&] (std::size_t i) { while (i < size && isSpace (text[i])) ++i; return i; };
            auto skipName = [&] (std::size_t i) { while (i < size && isNameChar (text[i])) ++i; return i; };

            for (auto i = text.find ('<'); i != npos; i = text.find ('<', i))
            {
                if (text.compare (i, 4, "<!--") == 0 || text.compare (i, 2, "<?") == 0)
                {
                    const bool comment = text[i + 1] == '!';
                    const auto end = text.find (comment ? "-->" : "?>", i + (comment ? 4 : 2));
                    if (end == npos)
                        return false;
                    i = end + (comment ? 3 : 2);
                    continue;
                }

                if (text.compare (i, 2, "</") == 0)
                {
                    const auto nameEnd = skipName (i + 2);
                    const auto close = skipSpace (nameEnd);
                    if (nameEnd == i + 2 || close >= size || text[close] != '>' || --depth < 0)
                        return false;
                    i = close + 1;
                    continue;
                }

                auto j = skipName (i + 1);
                if (j == i + 1 || depth + 1 > maxDepth)
                    return false;

                // Attributes: name = "value" or name = 'value'.
                for (;;)
                {
                    const auto afterName = j;
                    j = skipSpace (j);
                    if (j >= size)
                        return false;
                    if (text[j] == '>' || text.compare (j, 2, "/>") == 0)
                        break;
                    const auto attributeEnd = skipName (j);
                    if (j == afterName || attributeEnd == j)
                        return false;
                    j = skipSpace (attributeEnd);
                    if (j >= size || text[j] != '=')
                        return false;
                    j = skipSpace (j + 1);
                    if (j >= size || (text[j] != '"' && text[j] != '\''))
                        return false;
                    const auto valueEnd = text.find (text[j], j + 1);
                    if (valueEnd == npos || text.substr (j + 1, valueEnd - j - 1).find ('<') != npos)
                        return false;
                    j = valueEnd + 1;
                }

                if (text[j] == '>')
                {
                    ++depth;
                    i = j + 1;
                }
                else
                {
                    i = j + 2;
                }
            }
            return true;
        }

        // NaN and infinity would pass through the parameter ranges unclamped.
        bool isFiniteNumber (const juce::var& value)
        {
            const auto text = value.toString().trim();
            return text.isNotEmpty() && text.containsOnly ("0123456789+-.eE")
                && std::isfinite (text.getDoubleValue());
        }
    }

    BrevonixProcessor::BrevonixProcessor()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          parameters (*this, nullptr, stateType, createParameterLayout())
    {
        strengthValue = parameters.getRawParameterValue (paramIds::strength);
        voiceProtectValue = parameters.getRawParameterValue (paramIds::voiceProtect);
        bypassValue = parameters.getRawParameterValue (paramIds::bypass);

        setReportedLatency (StreamAdapter::libraryLatencyBase);
        currentMode.store ((int) parameters.getRawParameterValue (paramIds::mode)->load());
        appliedMode.store (currentMode.load());
        parameters.addParameterListener (paramIds::mode, this);
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            messageThread.store (juce::Thread::getCurrentThreadId());
        startTimer (modePollMilliseconds);
    }

    BrevonixProcessor::~BrevonixProcessor()
    {
        parameters.removeParameterListener (paramIds::mode, this);
        stopTimer();
        engineHost.shutdown();
    }

    bool BrevonixProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
    {
        const auto in = layouts.getMainInputChannelSet();
        const auto out = layouts.getMainOutputChannelSet();
        if (in.isDisabled() || out.isDisabled())
            return false;
        return in == out || (in.size() == 1 && out.size() == 2);
    }

    const juce::String BrevonixProcessor::getName() const { return identity::name; }
    const juce::String BrevonixProcessor::getProgramName (int) { return identity::programName; }

    void BrevonixProcessor::setReportedLatency (int samples)
    {
        reportedLatency.store (samples, std::memory_order_relaxed);
        setLatencySamples (samples);   // notifies the host only when the number changes
    }

    void BrevonixProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
    {
        if (! engineHost.isLibraryBound())
            engineHost.bindLibrary (platform::siblingPath (platform::ownModulePath(), platform::dfLibraryFileName()));

        writeModelAssets();

        const bool installed = ! engineHost.hasLiveSet() && engineHost.installInitialSet (0, engineHost.getModelPath (0));

        const int mode = (int) parameters.getRawParameterValue (paramIds::mode)->load();
        currentMode.store (mode);
        appliedMode.store (mode);
        engineHost.useStreamingModels.store (mode == 1 && engineHost.streamingReady);

        // Whatever ran before, the audio from here on is what a new instance would give.
        if (! engineHost.startAfresh() && ! installed)
            engineHost.installInitialSet (0, engineHost.getModelPath (0));

        streamAdapter.prepare (sampleRate, maximumExpectedSamplesPerBlock,
                               std::max ({ 2, getTotalNumInputChannels(), getTotalNumOutputChannels() }));
        libraryLatency.store (streamAdapter.latencyForBase (StreamAdapter::libraryLatencyBase));
        streamingLatency.store (streamAdapter.latencyForBase (StreamAdapter::streamingLatencyBase));
        setReportedLatency (streamAdapter.latencyFor (mode));

        const bool bypassOn = bypassValue->load() > 0.5f || hostBypassed.load (std::memory_order_relaxed);
        bypassGain.reset (sampleRate, 0.02);
        bypassGain.setCurrentAndTargetValue (bypassOn ? 0.0f : 1.0f);
    }

    void BrevonixProcessor::releaseResources() {}

    void BrevonixProcessor::reset()
    {
        streamAdapter.reset();
        engineHost.startAfresh();   // a library that cannot reset in place is renewed at the next prepare
        bypassGain.setCurrentAndTargetValue (bypassGain.getTargetValue());
    }

    void BrevonixProcessor::writeModelAssets()
    {
        if (assetsPrepared)
            return;
        brevonix::writeModelAssets (engineHost);
        assetsPrepared = true;
    }

    void BrevonixProcessor::pushToTap (juce::AbstractFifo& fifo, float* storage, const float* samples, int n) noexcept
    {
        const auto scope = fifo.write (n);
        if (scope.blockSize1 > 0)
            std::copy_n (samples, scope.blockSize1, storage + scope.startIndex1);
        if (scope.blockSize2 > 0)
            std::copy_n (samples + scope.blockSize1, scope.blockSize2, storage + scope.startIndex2);
    }

    void BrevonixProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        process (buffer, false);
    }

    // The framework's default would pass the input through undelayed while the
    // host still compensates for our latency, and leave the denoiser holding
    // audio from before the bypass.
    void BrevonixProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
    {
        process (buffer, true);
    }

    void BrevonixProcessor::process (juce::AudioBuffer<float>& buffer, bool hostBypass)
    {
        juce::ScopedNoDenormals noDenormals;
        hostBypassed.store (hostBypass, std::memory_order_relaxed);

        const int n = buffer.getNumSamples();
        const int totalChannels = buffer.getNumChannels();
        if (n <= 0 || totalChannels <= 0)
            return;

        // Only channels with an input behind them are read: the host leaves
        // whatever it had in the others (a mono track's second output).
        const int inputs = std::min (getTotalNumInputChannels(), totalChannels);
        const int outputs = std::min (getTotalNumOutputChannels(), totalChannels);
        if (inputs <= 0)
        {
            buffer.clear();
            return;
        }

        if (isNonRealtime())
            applyModeChangeOffline();

        const float strength = strengthValue->load();
        const float voiceProtect = voiceProtectValue->load();
        const bool bypassOn = bypassValue->load() > 0.5f;

        pushToTap (inputTapFifo, inputTapBuffer, buffer.getReadPointer (0), n);

        const int channels = std::min (inputs, 2);
        const int delayed = std::min (inputs, streamAdapter.getDelayLineChannels());

        streamAdapter.makeDrySignal (buffer, delayed, reportedLatency.load (std::memory_order_relaxed));
        const auto& dry = streamAdapter.getDryBuffer();

        bypassGain.setTargetValue (bypassOn || hostBypass ? 0.0f : 1.0f);

        // Either bypass keeps the denoiser fed, so that its release plays
        // current audio and nothing held from before the bypass.
        const bool fullyDry = ! bypassGain.isSmoothing() && bypassGain.getTargetValue() == 0.0f;
        const bool fullyProcessed = ! bypassGain.isSmoothing() && bypassGain.getTargetValue() == 1.0f;

        engineHost.strength = strength / 100.0f;
        engineHost.voiceProtect = voiceProtect / 100.0f;
        // Live, the networks run on the inference worker inside Vocal's
        // latency; an offline render runs them in place, as fast as it can.
        engineHost.streaming().offloading.store (! isNonRealtime(), std::memory_order_relaxed);
        streamAdapter.process (buffer, channels);

        // Fully processed or fully dry: only one signal is used, so a
        // non-finite sample in the other cannot reach the output.
        if (fullyDry)
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom (c, 0, dry, c, 0, n);
        for (int i = 0; i < n && ! fullyProcessed && ! fullyDry; ++i)
        {
            const float g = bypassGain.getNextValue();
            for (int c = 0; c < channels; ++c)
            {
                float* y = buffer.getWritePointer (c);
                const float d = dry.getSample (c, i);
                y[i] = (y[i] - d) * g + d;
            }
        }

        // Channels past the second are not denoised but leave in time with the rest.
        for (int c = channels; c < delayed; ++c)
            buffer.copyFrom (c, 0, dry, c, 0, n);

        for (int c = 0; c < delayed; ++c)
            silenceNonFinite (buffer.getWritePointer (c), n);

        // A mono voice goes out on both sides; any other channel with no input
        // behind it (or none prepared) is silent.
        for (int c = delayed; c < totalChannels; ++c)
        {
            if (c == 1 && delayed == 1 && outputs >= 2)
                buffer.copyFrom (1, 0, buffer, 0, 0, n);
            else
                buffer.clear (c, 0, n);
        }

        pushToTap (outputTapFifo, outputTapBuffer, buffer.getReadPointer (0), n);
    }

    juce::AudioProcessorEditor* BrevonixProcessor::createEditor()
    {
        return new BrevonixEditor (*this);
    }

    void BrevonixProcessor::getStateInformation (juce::MemoryBlock& destData)
    {
        const auto state = parameters.copyState();
        if (const auto xml = state.createXml())
            copyXmlToBinary (*xml, destData);
    }

    void BrevonixProcessor::setStateInformation (const void* data, int sizeInBytes)
    {
        constexpr juce::uint32 magic = 0x21324356;   // "VC2!", the framework's binary XML wrapper
        if (data == nullptr || sizeInBytes <= 8 || sizeInBytes > maxStateBytes)
            return;

        const auto* bytes = static_cast<const juce::uint8*> (data);
        if (juce::ByteOrder::littleEndianInt (bytes) != magic)
            return;
        const auto storedLength = juce::ByteOrder::littleEndianInt (bytes + 4);
        if (storedLength == 0 || (storedLength & 0x80000000u) != 0)
            return;

        const auto textLength = (int) std::min<juce::uint32> (storedLength, (juce::uint32) sizeInBytes - 8);
        if (! isWellFormedUtf8 (bytes + 8, textLength) || ! hasOnlyPlainMarkup (bytes + 8, textLength)
            || ! nestsNoDeeperThan (bytes + 8, textLength, maxStateDepth))
            return;
        const auto xml = juce::XmlDocument::parse (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 8), textLength));
        if (xml == nullptr || ! xml->hasTagName (parameters.state.getType()))
            return;

        // The tree is rebuilt from the known parameters only, each value limited
        // to its parameter's range, so what is saved next reads back the same
        // whatever odd text came in (duplicate attributes, out-of-range values).
        juce::ValueTree restored (parameters.state.getType());
        for (auto* p : getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
            if (ranged == nullptr)
                continue;

            // A parameter the saved tree does not mention keeps its current value;
            // a value that is not a finite number counts as not mentioned.
            auto value = ranged->getValue();
            for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
            {
                if (child->getStringAttribute ("id") != ranged->getParameterID())
                    continue;
                const auto text = child->getStringAttribute ("value");
                if (isFiniteNumber (text))
                    value = ranged->convertTo0to1 ((float) text.getDoubleValue());
                break;
            }

            juce::ValueTree child ("PARAM");
            child.setProperty ("id", ranged->getParameterID(), nullptr);
            child.setProperty ("value", ranged->convertFrom0to1 (value), nullptr);
            restored.appendChild (child, nullptr);
        }

        parameters.replaceState (restored);
    }

    void BrevonixProcessor::parameterChanged (const juce::String& parameterID, float newValue)
    {
        if (parameterID != paramIds::mode)
            return;

        currentMode.store ((int) newValue);

        if (juce::Thread::getCurrentThreadId() == messageThread.load())
        {
            modeUpdatePending.store (false);
            updateModeAndLatency();
        }
        else
        {
            modeUpdatePending.store (true);
        }
    }

    void BrevonixProcessor::timerCallback()
    {
        messageThread.store (juce::Thread::getCurrentThreadId());
        // A change an offline render left to its next block, when live audio came instead.
        const bool leftOver = ! isNonRealtime() && appliedMode.load() != currentMode.load();
        if (modeUpdatePending.exchange (false) || leftOver)
            updateModeAndLatency();
    }

    void BrevonixProcessor::updateModeAndLatency()
    {
        const int mode = currentMode.load();
        const bool streaming = mode == 1 && engineHost.streamingReady;
        const int latency = streaming ? streamingLatency.load() : libraryLatency.load();

        // Offline, the audio thread switches at the block the change arrives
        // in; from here the host only hears of the new latency.
        if (isNonRealtime())
        {
            setLatencySamples (latency);
            return;
        }

        appliedMode.store (mode);
        if (streaming)
        {
            engineHost.enterStreamingPath();
            setReportedLatency (latency);
            return;
        }

        engineHost.streamingResetPending.store (true);
        engineHost.useStreamingModels.store (false);
        setReportedLatency (latency);

        if (engineHost.isLibraryBound() && engineHost.hasLiveSet())
            engineHost.requestModel (mode);
    }

    // Lock-free, for the audio thread: no new library set is built (both modes
    // load the same model; a way back from the streaming path restarts the
    // live states), so nothing depends on when another thread gets to run.
    void BrevonixProcessor::applyModeChangeOffline() noexcept
    {
        const int mode = currentMode.load();
        int applied = appliedMode.load();
        if (mode == applied || ! appliedMode.compare_exchange_strong (applied, mode))
            return;

        const bool streaming = mode == 1 && engineHost.streamingReady;
        engineHost.streamingResetPending.store (true);
        engineHost.useStreamingModels.store (streaming);
        reportedLatency.store (streaming ? streamingLatency.load() : libraryLatency.load(), std::memory_order_relaxed);
    }

    void BrevonixProcessor::setMode (int index)
    {
        index = juce::jlimit (0, 1, index);
        if (auto* param = parameters.getParameter (paramIds::mode))
            param->setValueNotifyingHost (param->convertTo0to1 ((float) index));
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new brevonix::BrevonixProcessor();
}
