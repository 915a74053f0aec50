/*
 * Tests the processor's saved state format and its parameter layout. getStateInformation is
 * expected to write a four-byte magic, a four-byte little-endian length, single-line XML with a
 * Parameters root of PARAM elements, and a trailing zero byte. wrap builds such blocks by hand so
 * tests can vary the magic, the stored length and the text. Restore tests first set known values,
 * then check that malformed blocks leave all four unchanged, while accepted ones set present ids,
 * keep absent ones and ignore unknown ones. Other tests fix parameter order, defaults, texts and
 * mode clamping.
 */
#include "ProcessorHarness.h"
#include "shell/ParameterLayout.h"

#include <gtest/gtest.h>

using namespace brevonix;
using namespace brevonix::test;

namespace
{
    // Plain values in parameter units, in the order setValues writes them.
    struct Values { float strength, voiceProtect, bypass, mode; };

    Values valuesOf (BrevonixProcessor& p)
    {
        // The raw value is the plain, denormalised one, so it compares directly with what
        // setValues wrote.
        auto raw = [&p] (const char* id) { return p.parameters.getRawParameterValue (id)->load(); };
        return { raw (paramIds::strength), raw (paramIds::voiceProtect), raw (paramIds::bypass), raw (paramIds::mode) };
    }

    void setValues (ProcessorHarness& h, Values v)
    {
        h.setParameter (paramIds::strength, v.strength);
        h.setParameter (paramIds::voiceProtect, v.voiceProtect);
        h.setParameter (paramIds::bypass, v.bypass);
        h.setParameter (paramIds::mode, v.mode);
    }

    void expectValues (BrevonixProcessor& p, Values v)
    {
        const auto got = valuesOf (p);
        EXPECT_FLOAT_EQ (got.strength, v.strength);
        EXPECT_FLOAT_EQ (got.voiceProtect, v.voiceProtect);
        EXPECT_FLOAT_EQ (got.bypass, v.bypass);
        EXPECT_FLOAT_EQ (got.mode, v.mode);
    }

    juce::MemoryBlock wrap (const std::string& xml, juce::int64 storedLength = -1, juce::uint32 magic = 0x21324356)
    {
        juce::MemoryOutputStream out;
        out.writeInt ((int) magic);
        // A negative storedLength means the real text size is used; any other value is written as
        // given, so the length field can disagree with the text. 0x80000010 reads back as negative
        // when taken as a signed int.
        out.writeInt ((int) (juce::uint32) (storedLength >= 0 ? storedLength : (juce::int64) xml.size()));
        out.write (xml.data(), xml.size());
        // The trailing zero is not counted in the length, so a block is length + 9 bytes, as the
        // layout test checks.
        out.writeByte (0);
        return out.getMemoryBlock();
    }

    // A state that sets STRENGTH to 10 next to `levels` nested elements.
    std::string nestedXml (int levels)
    {
        // A PARAM setting strength to 10 comes first, so any accepted parse would visibly change
        // strength.
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><Parameters><PARAM id="strength" value="10.0"/>)";
        for (int i = 0; i < levels; ++i)
            xml += "<a>";
        for (int i = 0; i < levels; ++i)
            xml += "</a>";
        return xml + "</Parameters>";
    }

    // validXml grown to `bytes` by a comment after the root element.
    std::string paddedXml (const std::string& xml, size_t bytes)
    {
        // The 7 covers the comment delimiters, 4 for the opening and 3 for the closing, so the
        // result is exactly bytes long; bytes must exceed xml.size() + 7.
        return xml + "<!--" + std::string (bytes - xml.size() - 7, 'x') + "-->";
    }

    const std::string validXml =
        R"(<?xml version="1.0" encoding="UTF-8"?><Parameters><PARAM id="strength" value="12.5"/>)"
        R"(<PARAM id="voice_protect" value="40.0"/><PARAM id="bypass" value="1.0"/><PARAM id="nc_model" value="1.0"/></Parameters>)";
}

TEST (State, ByteLayoutIsMagicLengthSingleLineXmlAndZero)
{
    ProcessorHarness h;
    juce::MemoryBlock state;
    h.processor->getStateInformation (state);

    // 4 bytes of magic, 4 of length and 1 trailing zero make 9, so anything larger carries some
    // XML text.
    ASSERT_GT (state.getSize(), 9u);
    const auto* bytes = static_cast<const juce::uint8*> (state.getData());
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_EQ (std::string (reinterpret_cast<const char*> (bytes), 4), "VC2!");
    const auto length = juce::ByteOrder::littleEndianInt (bytes + 4);
    // The stored length excludes the 8-byte header and the trailing zero.
    EXPECT_EQ (length, state.getSize() - 9);
    EXPECT_EQ (bytes[state.getSize() - 1], 0);

    const std::string xml (reinterpret_cast<const char*> (bytes + 8), length);
    EXPECT_EQ (xml.rfind ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_EQ (xml.find ('\n'), std::string::npos);
    EXPECT_NE (xml.find ("<Parameters>"), std::string::npos);
    // A fresh processor saves its defaults as one-decimal text; nc_model is the saved id of the
    // mode parameter.
    EXPECT_NE (xml.find ("<PARAM id=\"strength\" value=\"75.0\"/>"), std::string::npos) << xml;
    EXPECT_NE (xml.find ("<PARAM id=\"voice_protect\" value=\"85.0\"/>"), std::string::npos) << xml;
    EXPECT_NE (xml.find ("<PARAM id=\"nc_model\" value=\"0.0\"/>"), std::string::npos) << xml;
}

TEST (State, RoundTripRestoresEveryParameter)
{
    ProcessorHarness source;
    const Values v { 33.3f, 12.0f, 1.0f, 1.0f };
    setValues (source, v);
    juce::MemoryBlock state;
    source.processor->getStateInformation (state);

    ProcessorHarness target;
    // The target starts at defaults (75, 85, 0, 0), so every restored value differs from where it
    // began.
    target.processor->setStateInformation (state.getData(), (int) state.getSize());
    expectValues (*target.processor, v);
    // Restoring mode through state also updates what getCurrentMode reports.
    EXPECT_EQ (target.processor->getCurrentMode(), 1);
}

TEST (State, ValidHandWrittenStateIsAccepted)
{
    ProcessorHarness h;
    const auto data = wrap (validXml);
    h.processor->setStateInformation (data.getData(), (int) data.getSize());
    // nc_model="1.0" in the XML is read back as mode 1.
    expectValues (*h.processor, { 12.5f, 40.0f, 1.0f, 1.0f });
}

struct MalformedCase { const char* name; juce::MemoryBlock data; };

TEST (State, MalformedInputLeavesEveryParameterUnchanged)
{
    const auto valid = wrap (validXml);
    // Each case breaks one rule: header size, magic, stored length against the text, well-formed
    // XML with a Parameters root, entity references beyond the predefined ones, nesting depth,
    // elements below PARAM, or a total above 64 KB.
    const std::vector<MalformedCase> cases {
        { "empty", {} },
        { "eight bytes", juce::MemoryBlock (valid.getData(), 8) },
        { "other magic", wrap (validXml, -1, 0x21324357) },
        { "zero length", wrap (validXml, 0) },
        { "negative length", wrap (validXml, 0x80000010LL) },
        { "not xml", wrap ("this is not xml at all") },
        { "other root", wrap (R"(<?xml version="1.0"?><Settings><PARAM id="strength" value="1.0"/></Settings>)") },
        { "truncated xml", wrap (validXml.substr (0, validXml.size() / 2)) },
        { "length cuts the text", wrap (validXml, 20) },
        { "binary garbage", wrap (std::string ("\x01\xff\xfe<\x00\x80", 6)) },
        { "length larger than the data", wrap (validXml.substr (0, 60), 5000) },
        { "numeric entity reference", wrap (R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="&#x31;2"/></Parameters>)") },
        { "malformed entity reference", wrap (R"(<?xml version="1.0"?><Parameters><P>&&#xxabi82</P><PARAM id="strength" value="1"/></Parameters>)") },
        // The XML reader recurses per level: 100 000 levels overflow the stack.
        { "300 KB of nested elements", wrap (nestedXml (100000)) },
        { "nested elements within the size bound", wrap (nestedXml (8000)) },
        { "an element below PARAM", wrap (R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="10.0"><x/></PARAM></Parameters>)") },
        { "a PARAM below PARAM", wrap (R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="10.0"><PARAM id="bypass" value="1.0"/></PARAM></Parameters>)") },
        { "nesting behind a tag the reader skips", wrap (R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="10.0"/><a "><b><c><d/></c></b>"></Parameters>)") },
        { "a state over 64 KB", wrap (paddedXml (validXml, 64 * 1024)) },
    };

    for (const auto& c : cases)
    {
        ProcessorHarness h;
        // These values are off the defaults, so an unchanged parameter cannot be mistaken for a
        // reset.
        const Values before { 61.2f, 22.2f, 0.0f, 0.0f };
        setValues (h, before);
        h.processor->setStateInformation (c.data.getData(), (int) c.data.getSize());
        // The trace is scoped to this iteration, so it labels the expectations of the current case
        // only.
        SCOPED_TRACE (c.name);
        expectValues (*h.processor, before);
    }
}

TEST (State, StatesWithinTheBoundsAreAccepted)
{
    // 64 KB minus 9 bytes of text makes the whole block, header and trailing zero included,
    // exactly 65536 bytes. Spaces around names and attributes, single quotes and an explicit
    // closing tag are valid XML and must still be read.
    const std::vector<std::pair<const char*, std::string>> cases {
        { "padded to just under 64 KB", paddedXml (validXml, 64 * 1024 - 9) },
        { "spaces inside the tags",
          R"(<?xml version="1.0"?> <Parameters ><PARAM  id = "strength" value='12.5' /><PARAM id="voice_protect" value="40.0"></PARAM>)"
          R"(<PARAM id="bypass" value="1.0"/><PARAM id="nc_model" value="1.0"/></Parameters >)" },
    };
    for (const auto& [name, xml] : cases)
    {
        SCOPED_TRACE (name);
        ProcessorHarness h;
        const auto data = wrap (xml);
        h.processor->setStateInformation (data.getData(), (int) data.getSize());
        expectValues (*h.processor, { 12.5f, 40.0f, 1.0f, 1.0f });
    }
}

TEST (State, MissingParamKeepsItsValueAndUnknownIdsAreIgnored)
{
    ProcessorHarness h;
    setValues (h, { 10.0f, 20.0f, 0.0f, 1.0f });
    const auto data = wrap (R"(<?xml version="1.0" encoding="UTF-8"?><Parameters>)"
                            R"(<PARAM id="strength" value="55.0"/><PARAM id="gain_v2" value="3.0"/></Parameters>)");
    h.processor->setStateInformation (data.getData(), (int) data.getSize());
    // voice_protect, bypass and mode were absent, so they keep 20, 0 and 1; gain_v2 is skipped and
    // creates no parameter.
    expectValues (*h.processor, { 55.0f, 20.0f, 0.0f, 1.0f });
    EXPECT_EQ (h.processor->parameters.getParameter ("gain_v2"), nullptr);
}

TEST (Parameters, LayoutOrderRangesDefaultsAndTexts)
{
    BrevonixProcessor p;
    const auto& params = p.getParameters();
    // The loop below indexes by position, so the layout must hold exactly these four parameters in
    // this order.
    ASSERT_EQ (params.size(), 4);

    struct Expected { const char* id; const char* name; float def; const char* text; };
    const Expected expected[] = {
        { paramIds::strength, "Strength", 75.0f, "75.0" },
        { paramIds::voiceProtect, "Voice Protect", 85.0f, "85.0" },
        { paramIds::bypass, "Bypass", 0.0f, "Off" },
        { paramIds::mode, "Mode", 0.0f, "Narration" },
    };
    for (int i = 0; i < 4; ++i)
    {
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (param, nullptr);
        SCOPED_TRACE (expected[i].id);
        EXPECT_EQ (param->getParameterID(), expected[i].id);
        EXPECT_EQ (param->getName (64), expected[i].name);
        // getDefaultValue is normalised, so it is converted back to plain units before comparing.
        EXPECT_FLOAT_EQ (param->convertFrom0to1 (param->getDefaultValue()), expected[i].def);
        EXPECT_EQ (param->getCurrentValueAsText(), expected[i].text);
        EXPECT_TRUE (param->isAutomatable());
        EXPECT_FALSE (param->isMetaParameter());
        EXPECT_EQ (param->getLabel(), "");
    }
    // No parameter is handed to the host as its bypass control, even though a bypass parameter
    // exists.
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    EXPECT_EQ (p.getName(), "BREVONIX");
    EXPECT_EQ (p.getProgramName (0), "Default");
    EXPECT_EQ (p.getNumPrograms(), 1);
    // 1920 samples is the latency reported before any prepare.
    EXPECT_EQ (p.getLatencySamples(), 1920);
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
}

TEST (Parameters, SetModeClampsAndNotifies)
{
    BrevonixProcessor p;
    // Indices past the last mode clamp to 1 and negative ones to 0: 5 gives 1, and -3 gives 0.
    for (auto [index, expected] : std::vector<std::pair<int, float>> { { 1, 1.0f }, { 5, 1.0f }, { 0, 0.0f }, { -3, 0.0f } })
    {
        p.setMode (index);
        EXPECT_FLOAT_EQ (p.parameters.getRawParameterValue (paramIds::mode)->load(), expected) << index;
        EXPECT_EQ (p.getCurrentMode(), (int) expected);
    }
}

TEST (State, PredefinedEntitiesAreAccepted)
{
    ProcessorHarness h;
    // Predefined entities in a comment and in an attribute are accepted, unlike the numeric
    // references rejected above; the unknown note attribute is ignored.
    const auto data = wrap (R"(<?xml version="1.0"?><Parameters><!-- a &amp; b --><PARAM id="strength" value="42.0" note="&lt;&gt;&quot;&apos;"/></Parameters>)");
    h.processor->setStateInformation (data.getData(), (int) data.getSize());
    EXPECT_FLOAT_EQ (h.processor->parameters.getRawParameterValue (paramIds::strength)->load(), 42.0f);
}

TEST (State, OddSavedValuesAreLimitedAndReadBackTheSame)
{
    struct Case { const char* name; std::string xml; Values expected; };
    // Each case starts from 61.2, 22.2, 0, 0. A repeated value attribute keeps the first, so
    // bypass becomes 0 while nc_model still applies. Out-of-range values clamp, e.g. strength 250
    // to 100 and bypass 85 to 1. 12.34 is snapped to 12.3, and for a repeated id the first PARAM
    // wins.
    const std::vector<Case> cases {
        { "duplicate value attribute",
          R"(<?xml version="1.0"?><Parameters><PARAM id="bypass" value="0" value="85.0"/><PARAM id="nc_model" value="1.0"/></Parameters>)",
          { 61.2f, 22.2f, 0.0f, 1.0f } },
        { "values outside the ranges",
          R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="250"/><PARAM id="voice_protect" value="-4"/><PARAM id="bypass" value="85.0"/><PARAM id="nc_model" value="7"/></Parameters>)",
          { 100.0f, 0.0f, 1.0f, 1.0f } },
        { "a value between the steps",
          R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="12.34"/></Parameters>)",
          { 12.3f, 22.2f, 0.0f, 0.0f } },
        { "the same id twice: the first counts",
          R"(<?xml version="1.0"?><Parameters><PARAM id="strength" value="10"/><PARAM id="strength" value="90"/></Parameters>)",
          { 10.0f, 22.2f, 0.0f, 0.0f } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProcessorHarness h;
        setValues (h, { 61.2f, 22.2f, 0.0f, 0.0f });
        const auto data = wrap (c.xml);
        h.processor->setStateInformation (data.getData(), (int) data.getSize());
        expectValues (*h.processor, c.expected);

        // The restored values are saved, restored into a fresh processor and saved again; both
        // saves must match byte for byte, so clamped and snapped values survive a round trip
        // unchanged.
        juce::MemoryBlock saved;
        h.processor->getStateInformation (saved);
        ProcessorHarness fresh;
        fresh.processor->setStateInformation (saved.getData(), (int) saved.getSize());
        expectValues (*fresh.processor, c.expected);
        juce::MemoryBlock savedAgain;
        fresh.processor->getStateInformation (savedAgain);
        EXPECT_EQ (saved, savedAgain);
    }
}
