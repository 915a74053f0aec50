// libFuzzer target: arbitrary bytes into BrevonixProcessor::setStateInformation.
// After every input the parameters must still be finite and inside their
// ranges, and the processor must still write a state it can read back.
#include "shell/BrevonixProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace
{
    // Never destroyed: libFuzzer ends with exit(), by which time the
    // framework's own statics may already be gone.
    juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
    brevonix::BrevonixProcessor* processor = nullptr;

    void writeFile (const juce::File& folder, const char* name, const void* data, size_t size)
    {
        folder.getChildFile (name).replaceWithData (data, size);
    }

    juce::MemoryBlock binaryXml (const juce::String& xmlText)
    {
        juce::MemoryBlock block;
        if (auto xml = juce::parseXML (xmlText))
            juce::AudioProcessor::copyXmlToBinary (*xml, block);
        return block;
    }

    /** Wraps text exactly as the state format does, without parsing it first. */
    juce::MemoryBlock wrapText (std::string_view text)
    {
        juce::MemoryBlock block;
        {
            juce::MemoryOutputStream stream (block, false);
            stream.writeInt (0x21324356);
            stream.writeInt ((int) text.size());
            stream.write (text.data(), text.size());
            stream.writeByte (0);
        }
        return block;
    }

    // A valid state and hand-made malformed ones, so the fuzzer starts from
    // the shape it has to break.
    void writeSeeds (const juce::File& folder)
    {
        folder.createDirectory();

        juce::MemoryBlock valid;
        processor->getStateInformation (valid);
        writeFile (folder, "valid", valid.getData(), valid.getSize());

        const auto vocal = binaryXml (R"(<Parameters><PARAM id="strength" value="12.3"/><PARAM id="nc_model" value="1.0"/></Parameters>)");
        writeFile (folder, "vocal-partial", vocal.getData(), vocal.getSize());

        const auto odd = binaryXml (R"(<Parameters><PARAM id="strength" value="nan"/><PARAM id="voice_protect" value="-1e300"/><PARAM id="nc_model" value="7"/><PARAM id="bogus" value="1"/></Parameters>)");
        writeFile (folder, "odd-values", odd.getData(), odd.getSize());

        const auto wrongRoot = binaryXml (R"(<Other><PARAM id="strength" value="1.0"/></Other>)");
        writeFile (folder, "wrong-root", wrongRoot.getData(), wrongRoot.getSize());

        juce::MemoryBlock truncated (valid.getData(), valid.getSize() / 2);
        writeFile (folder, "truncated", truncated.getData(), truncated.getSize());

        juce::MemoryBlock longLength (valid);
        static_cast<std::uint8_t*> (longLength.getData())[7] = 0x7f;   // claims far more text than there is
        writeFile (folder, "long-length", longLength.getData(), longLength.getSize());

        juce::MemoryBlock negativeLength (valid);
        static_cast<std::uint8_t*> (negativeLength.getData())[7] = 0xff;
        writeFile (folder, "negative-length", negativeLength.getData(), negativeLength.getSize());

        // Text ending inside a multi-byte UTF-8 sequence.
        const auto brokenUtf8 = wrapText ("<?xml version=\"1.0\"?><Parameters><PARAM id=\"nc_mo\xcf\xcf\xcf");
        writeFile (folder, "broken-utf8", brokenUtf8.getData(), brokenUtf8.getSize());

        // Markup the framework's reader handles badly: a processing instruction
        // followed by text inside an element, and nested DTD entities.
        const auto instruction = wrapText ("<?xml version=\"1.0\"?><Parameters><P><?a?>x</P></Parameters>");
        writeFile (folder, "instruction-in-element", instruction.getData(), instruction.getSize());

        const auto entities = wrapText ("<!DOCTYPE Parameters [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                                        "<Parameters><PARAM id=\"strength\" value=\"&b;\"/></Parameters>");
        writeFile (folder, "dtd-entities", entities.getData(), entities.getSize());

        // Deep nesting (the reader recurses once per level) within the size
        // bound, and a valid state grown past it.
        std::string nested = "<?xml version=\"1.0\"?><Parameters><PARAM id=\"strength\" value=\"10.0\"/>";
        for (int i = 0; i < 8000; ++i)
            nested += "<a>";
        for (int i = 0; i < 8000; ++i)
            nested += "</a>";
        nested += "</Parameters>";
        const auto deep = wrapText (nested);
        writeFile (folder, "deep-nesting", deep.getData(), deep.getSize());

        const auto padded = wrapText ("<?xml version=\"1.0\"?><Parameters><PARAM id=\"strength\" value=\"10.0\"/></Parameters><!--"
                                      + std::string (70000, 'x') + "-->");
        writeFile (folder, "oversized", padded.getData(), padded.getSize());

        const std::uint8_t headerOnly[] = { 0x56, 0x43, 0x32, 0x21, 0, 0, 0, 0, 0 };
        writeFile (folder, "header-only", headerOnly, sizeof (headerOnly));
    }

    void check (bool condition, const char* what)
    {
        if (! condition)
        {
            std::fprintf (stderr, "state fuzzer: %s\n", what);
            std::abort();
        }
    }

    void checkParameters()
    {
        for (auto* parameter : processor->getParameters())
        {
            const float value = parameter->getValue();
            check (std::isfinite (value) && value >= 0.0f && value <= 1.0f, "parameter outside 0..1 after a restore");
        }
        for (const char* id : { "strength", "voice_protect", "bypass", "nc_model" })
        {
            const float raw = processor->parameters.getRawParameterValue (id)->load();
            check (std::isfinite (raw), "raw parameter value not finite after a restore");
        }
        const int mode = processor->getCurrentMode();
        check (mode == 0 || mode == 1, "mode outside 0..1 after a restore");
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    processor = new brevonix::BrevonixProcessor();

    if (const char* seeds = std::getenv ("BREVONIX_FUZZ_SEEDS"))
        writeSeeds (juce::File (seeds));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    processor->setStateInformation (data, (int) size);
    checkParameters();

    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    check (saved.getSize() > 9, "no state written after a restore");

    std::vector<float> before;
    for (auto* parameter : processor->getParameters())
        before.push_back (parameter->getValue());

    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    for (int i = 0; i < (int) before.size(); ++i)
        check (std::abs (processor->getParameters()[i]->getValue() - before[(size_t) i]) < 1.0e-6f,
               "a state written by the processor does not read back");
    return 0;
}
