/*
 * Loads the VST3 bundle once and builds configured instances from it for each render. load reads
 * the bundle's first plug-in description and keeps one instance in runLoopKeeper until the factory
 * is destroyed. create then makes a fresh instance from that description, sets its bus layout and
 * four named parameters, prepares it and reads its latency. Every creation, setup and deletion of
 * an instance goes through runOnMessageThread, and PluginHandle deletes its instance there too.
 * create relies on a successful load having filled in the description.
 */
#include "PluginFactory.h"
#include "MessageThread.h"

#include <cstddef>
#include <new>

namespace brevonix::render
{
    PluginHandle::~PluginHandle()
    {
        // reset can throw, because runOnMessageThread passes exceptions through, and a destructor
        // must not let that escape.
        try
        {
            reset();
        }
        catch (...)
        {
            plugin.release();   // the message thread is gone: leaking beats deleting it here
        }
    }

    void PluginHandle::reset()
    {
        // Without an instance there is nothing to release, so no round trip to the message thread
        // is made.
        if (plugin == nullptr)
            return;
        runOnMessageThread ([this] {
            plugin->releaseResources();
            plugin.reset();
        });
    }

    // Returns the first parameter whose name, cut to 64 characters, equals name, skipping the
    // parameter getBypassParameter reports, so a lookup of "Bypass" can only find another
    // parameter in the list; with duplicate names the earlier one wins.
    static juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        auto* hostBypass = plugin.getBypassParameter();
        for (auto* p : plugin.getParameters())
            if (p != hostBypass && p->getName (64) == name)
                return p;
        return nullptr;
    }

    PluginFactory::~PluginFactory()
    {
        try
        {
            runOnMessageThread ([this] { runLoopKeeper.reset(); });
        }
        catch (...)
        {
            runLoopKeeper.release();   // the message thread is gone: leaking beats deleting it here
        }
    }

    // Returns an empty string on success and a one-line message otherwise; a bundle holding
    // several plug-in types uses only the first.
    std::string PluginFactory::load (const juce::File& bundle)
    {
        if (! bundle.exists())
            return "plug-in not found: " + bundle.getFullPathName().toStdString();

        std::string error;
        runOnMessageThread ([&] {
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile (types, bundle.getFullPathName());
            if (types.isEmpty())
                error = "not a VST3 plug-in: " + bundle.getFullPathName().toStdString();
            else
                description = *types[0];
            if (! types.isEmpty())
            {
                juce::String loadError;
                runLoopKeeper = format.createInstanceFromDescription (description, 48000.0, 512, loadError);
                if (runLoopKeeper == nullptr)
                    error = "cannot load the plug-in: " + loadError.toStdString();
            }
        });
        return error;
    }

    std::string PluginFactory::create (const RenderOptions& options, double sampleRate, int channels, PluginHandle& handle)
    {
        // The old instance is deleted first, so a handle never holds two; on a later error the new
        // instance stays in the handle until its next reset or destruction.
        handle.reset();
        // The framework's plug-in wrapper does not survive an allocation
        // failing inside it (it aborts or crashes), so with memory this short
        // the render stops here, as out of memory, before it starts. Only
        // address space is taken: nothing is touched. (A call of operator
        // new, not a new-expression, so the compiler cannot leave it out.)
        constexpr std::size_t headroom = std::size_t { 32 } << 20;
        ::operator delete (::operator new (headroom));
        std::string error;
        runOnMessageThread ([&] {
            juce::String loadError;
            handle.plugin = format.createInstanceFromDescription (description, sampleRate, options.blockSize, loadError);
            auto* plugin = handle.plugin.get();
            if (plugin == nullptr)
            {
                error = "cannot load the plug-in: " + loadError.toStdString();
                return;
            }

            juce::AudioProcessor::BusesLayout layout;
            // Any channel count other than 1 asks for stereo, so the layout check below is the
            // only guard against other counts.
            const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            layout.inputBuses.add (set);
            layout.outputBuses.add (set);
            if (! plugin->setBusesLayout (layout))
            {
                error = "the plug-in does not accept " + std::to_string (channels) + " channel(s)";
                return;
            }

            struct Setting { const char* name; float normalised; };
            // Strength and Voice Protect are divided by 100, so 75 becomes 0.75; Bypass becomes 0
            // or 1 and Mode is passed unscaled.
            const Setting settings[] = {
                { "Strength", options.strength / 100.0f },
                { "Voice Protect", options.voiceProtect / 100.0f },
                { "Bypass", options.bypass ? 1.0f : 0.0f },
                { "Mode", (float) options.mode },
            };
            for (const auto& s : settings)
            {
                auto* p = findParameter (*plugin, s.name);
                // The first missing parameter stops the setup and becomes the error, leaving the
                // later settings unapplied.
                if (p == nullptr)
                {
                    error = std::string ("the plug-in has no parameter named ") + s.name;
                    return;
                }
                p->setValueNotifyingHost (s.normalised);
            }
        });
        if (! error.empty())
            return error;

        // Posted parameter updates are handled before prepareToPlay, so the plug-in prepares with
        // its new settings.
        letMessagesThrough();
        runOnMessageThread ([&] {
            handle.plugin->setNonRealtime (true);
            handle.plugin->prepareToPlay (sampleRate, options.blockSize);
        });
        // The latency is read only after preparing and letting posted updates through, since a
        // plug-in may report its latency through those messages; a negative value is treated as 0.
        letMessagesThrough();
        handle.latency = juce::jmax (0, handle.plugin->getLatencySamples());
        return {};
    }
}
