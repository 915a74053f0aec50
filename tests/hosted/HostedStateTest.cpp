// Saving and restoring through the host's VST3 state calls.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

namespace brevonix::hosted
{
    namespace
    {
        // The little-endian value the processor's own state chunk must start with; the chunk test
        // below reads it, then a 32-bit length, the XML text and a zero byte.
        constexpr juce::uint32 stateMagic = 0x21324356;

        // Non-default values for the four plug-in parameters.
        const float storedValues[] = { 0.321f, 0.654f, 1.0f, 1.0f };

        // Changes a parameter inside a begin/end gesture, the same sequence a host sends for an
        // edit.
        void setParameter (juce::AudioPluginInstance& plugin, int index, float normalised)
        {
            auto* parameter = plugin.getParameters()[index];
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (normalised);
            parameter->endChangeGesture();
        }

        /** Lets the host hand queued parameter changes to the processor. */
        void processOneBlock (juce::AudioPluginInstance& plugin)
        {
            // 64 samples, matching the block size every instance in this file is created with.
            juce::AudioBuffer<float> block (2, 64);
            block.clear();
            juce::MidiBuffer midi;
            plugin.processBlock (block, midi);
        }

        // The host's state is binary XML whose IComponent child holds the component state in
        // base64; an empty block comes back when either is missing.
        juce::MemoryBlock componentState (const juce::MemoryBlock& hostState)
        {
            juce::MemoryBlock component;
            if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
                if (auto* element = xml->getChildByName ("IComponent"))
                    component.fromBase64Encoding (element->getAllSubText());
            return component;
        }

        // Cursor over big-endian bytes: every read checks what remains first, and a short read
        // sets failed and returns an empty tag or 0 instead of reading past the end.
        struct BigEndianReader
        {
            const juce::uint8* data;
            size_t size;
            size_t position = 0;
            bool failed = false;

            // Cannot wrap: position never passes size, because reads check first and a failed skip
            // clamps to size.
            size_t remaining() const { return size - position; }

            // Looks without advancing, so an optional record can be tested for before it is
            // consumed.
            bool peekTag (const char* tag) const
            {
                return remaining() >= 4 && std::memcmp (data + position, tag, 4) == 0;
            }

            std::string tag()
            {
                if (remaining() < 4) { failed = true; return {}; }
                std::string text (reinterpret_cast<const char*> (data + position), 4);
                position += 4;
                return text;
            }

            juce::uint32 u32()
            {
                if (remaining() < 4) { failed = true; return 0; }
                const auto value = juce::ByteOrder::bigEndianInt (data + position);
                position += 4;
                return value;
            }

            void skip (size_t bytes)
            {
                // A failed skip jumps to the end, so every later read fails as well instead of
                // reading from the middle.
                if (remaining() < bytes) { failed = true; position = size; return; }
                position += bytes;
            }
        };

        class HostedStateTest : public ::testing::Test
        {
        protected:
            // Each test starts from a source instance holding storedValues, run for one block and
            // given time to settle, with its host state in saved.
            void SetUp() override
            {
                source = createPlugin (48000.0, 64);
                source->prepareToPlay (48000.0, 64);
                for (int i = 0; i < 4; ++i)
                    setParameter (*source, i, storedValues[i]);
                // Parameter changes reach the processor during processing; pumping afterwards lets
                // asynchronous updates finish before the state is read.
                processOneBlock (*source);
                pumpMessages (50);
                source->getStateInformation (saved);
            }

            // The source was prepared in SetUp, so it is released here; target instances are never
            // prepared.
            void TearDown() override { source->releaseResources(); }

            std::unique_ptr<juce::AudioPluginInstance> source;
            juce::MemoryBlock saved;
        };

        TEST_F (HostedStateTest, RestoresEveryParameterIntoAFreshInstance)
        {
            auto target = createPlugin (48000.0, 64);
            // Restores without any prepareToPlay, so state loading is checked on an instance that
            // has not started processing.
            target->setStateInformation (saved.getData(), (int) saved.getSize());
            pumpMessages (50);

            // Values are stored in tenths of 0..100, i.e. steps of 0.001 normalised; 0.0006 is
            // just over half a step, so 0.321 and 0.654 survive as 32.1 and 65.4.
            for (int i = 0; i < 4; ++i)
            {
                auto* parameter = target->getParameters()[i];
                SCOPED_TRACE (parameter->getName (128).toStdString());
                // Floats are stored in steps of 0.1 of the 0..100 range.
                EXPECT_NEAR (parameter->getValue(), storedValues[i], 0.0006f);
            }
            // 0.321 normalised shows as "32.1", and Mode saved at 1 comes back as "Vocal".
            EXPECT_EQ (target->getParameters()[0]->getCurrentValueAsText(), "32.1");
            EXPECT_EQ (target->getParameters()[3]->getCurrentValueAsText(), "Vocal");
        }

        // With VST2-compatible class IDs the client wraps the state in a VST2
        // chunk bank ("CcnK"/"FBCh", after a "VstW" bypass record) so that
        // VST2 sessions and VST3 sessions can load each other.
        TEST_F (HostedStateTest, ComponentStateIsAChunkBankHoldingTheBinaryXmlAndTheFrameworkBlock)
        {
            const auto component = componentState (saved);
            BigEndianReader reader { static_cast<const juce::uint8*> (component.getData()), component.getSize() };

            // The VstW record is optional; when present, its tag and a length are read and that
            // many bytes skipped.
            if (reader.peekTag ("VstW"))
            {
                reader.tag();
                reader.skip (reader.u32());
            }
            EXPECT_EQ (reader.tag(), "CcnK");
            const auto bankSize = reader.u32();
            // The bank size counts every byte after itself, so it must equal exactly what remains.
            EXPECT_EQ ((size_t) bankSize, reader.remaining());
            EXPECT_EQ (reader.tag(), "FBCh");
            EXPECT_EQ (reader.u32(), 2u);                       // bank version
            EXPECT_EQ (reader.tag(), "Bvnx");                   // VST2 unique ID = plug-in code
            EXPECT_EQ (reader.u32(), (1u << 16) | (7u << 8));   // 1.7.0
            EXPECT_EQ (reader.u32(), 1u);                       // one program
            // Skips a 4-byte field and a 124-byte field that are not checked, to reach the chunk
            // size.
            reader.skip (4 + 124);
            const auto chunkSize = reader.u32();
            // A short read anywhere above sets failed; stopping here keeps the pointer arithmetic
            // below inside the block.
            ASSERT_FALSE (reader.failed);
            ASSERT_EQ ((size_t) chunkSize, reader.remaining());

            const auto* chunk = reader.data + reader.position;
            // At least 9 bytes: 4 of magic, 4 of length and the zero byte that ends the text.
            ASSERT_GT (chunkSize, 9u);
            EXPECT_EQ (juce::ByteOrder::littleEndianInt (chunk), stateMagic);
            const auto length = juce::ByteOrder::littleEndianInt (chunk + 4);
            // length + 9 must be strictly less than chunkSize so that data follows the zero byte;
            // 200 bytes of XML need a chunk larger than 209.
            ASSERT_LT ((size_t) length + 9, (size_t) chunkSize);
            EXPECT_EQ (chunk[8 + length], 0);

            const juce::String xmlText (juce::CharPointer_UTF8 (reinterpret_cast<const char*> (chunk + 8)), (size_t) length);
            EXPECT_TRUE (xmlText.startsWith ("<?xml"));
            // No newline: the XML must be written as a single line.
            EXPECT_FALSE (xmlText.containsChar ('\n'));
            const auto xml = juce::parseXML (xmlText);
            ASSERT_NE (xml, nullptr);
            EXPECT_EQ (xml->getTagName(), "Parameters");
            // Four children, one per plug-in parameter, so the host's own bypass is not among
            // them.
            EXPECT_EQ (xml->getNumChildElements(), 4);
            for (auto* param : xml->getChildIterator())
            {
                if (param->getStringAttribute ("id") == "nc_model")
                {
                    // Mode set to normalised 1 is saved as the plain value "1.0".
                    EXPECT_EQ (param->getStringAttribute ("value"), "1.0");
                }
            }

            // Everything after the zero byte is the framework's block, which must contain its
            // private-data marker.
            const std::string rest (reinterpret_cast<const char*> (chunk + 9 + length), chunkSize - 9 - length);
            EXPECT_NE (rest.find ("JUCEPrivateData"), std::string::npos);
        }

        struct PartialStateCase
        {
            // Each case is a bare XML state together with the STRENGTH value expected after it is
            // restored.
            const char* label;
            const char* xml;
            float strength;     // normalised STRENGTH expected afterwards (it starts at 0.4)
        };

        void PrintTo (const PartialStateCase& c, std::ostream* os) { *os << c.label; }

        class HostedPartialState : public ::testing::TestWithParam<PartialStateCase> {};

        // A host may hand back a bare processor state (no chunk bank); the
        // client passes it straight to the processor.
        TEST_P (HostedPartialState, OnlyUsableValuesAreTaken)
        {
            const auto& stateCase = GetParam();
            auto plugin = createPlugin (48000.0, 64);
            // STRENGTH is set to 0.4, away from its 0.75 default, so a rejected value leaves 0.4
            // and is not confused with a reset; Voice Protect 0.5 must not move at all.
            setParameter (*plugin, 0, 0.4f);
            setParameter (*plugin, 1, 0.5f);
            processOneBlock (*plugin);
            pumpMessages (20);

            // Wrapped by hand: the text must reach the plug-in unparsed.
            juce::MemoryBlock component;
            {
                // Writes the shape the chunk test reads: magic, length, text, then a zero byte;
                // MemoryOutputStream::writeInt writes little-endian.
                juce::MemoryOutputStream stream (component, false);
                const auto length = std::strlen (stateCase.xml);
                stream.writeInt ((int) stateMagic);
                stream.writeInt ((int) length);
                stream.write (stateCase.xml, length);
                stream.writeByte (0);
            }
            // Wraps the chunk the way componentState unwraps it: binary XML with an IComponent
            // child holding base64.
            juce::XmlElement head ("VST3PluginState");
            head.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
            juce::MemoryBlock hostState;
            juce::AudioProcessor::copyXmlToBinary (head, hostState);

            plugin->setStateInformation (hostState.getData(), (int) hostState.getSize());
            pumpMessages (20);

            const auto& parameters = plugin->getParameters();
            // "20.0" gives 0.2 and "250" clamps to 1; nan, inf, 1e999, text, a missing value and
            // an unknown id leave 0.4. A processing instruction inside another element rejects the
            // whole state, so even its valid 20.0 is not taken.
            EXPECT_NEAR (parameters[0]->getValue(), stateCase.strength, 0.0006f);
            EXPECT_NEAR (parameters[1]->getValue(), 0.5f, 0.0006f);   // never mentioned
            // Bypass and Mode are never named in the cases and stay at 0.
            EXPECT_NEAR (parameters[2]->getValue(), 0.0f, 1.0e-6f);
            EXPECT_NEAR (parameters[3]->getValue(), 0.0f, 1.0e-6f);
        }

        INSTANTIATE_TEST_SUITE_P (Values, HostedPartialState, ::testing::Values (
            PartialStateCase { "plain", R"(<Parameters><PARAM id="strength" value="20.0"/></Parameters>)", 0.2f },
            PartialStateCase { "clampedAbove", R"(<Parameters><PARAM id="strength" value="250"/></Parameters>)", 1.0f },
            PartialStateCase { "nan", R"(<Parameters><PARAM id="strength" value="nan"/></Parameters>)", 0.4f },
            PartialStateCase { "infinity", R"(<Parameters><PARAM id="strength" value="inf"/></Parameters>)", 0.4f },
            PartialStateCase { "overflow", R"(<Parameters><PARAM id="strength" value="1e999"/></Parameters>)", 0.4f },
            PartialStateCase { "text", R"(<Parameters><PARAM id="strength" value="loud"/></Parameters>)", 0.4f },
            PartialStateCase { "noValue", R"(<Parameters><PARAM id="strength"/></Parameters>)", 0.4f },
            PartialStateCase { "instructionInElement", R"(<Parameters><PARAM id="strength" value="20.0"/><P><?a?>x</P></Parameters>)", 0.4f },
            PartialStateCase { "unknownId", R"(<Parameters><PARAM id="volume" value="3.0"/></Parameters>)", 0.4f }),
            [] (const auto& info) { return std::string (info.param.label); });

        // After a good restore, a state whose processor magic is broken must be rejected and leave
        // the restored values in place.
        TEST_F (HostedStateTest, RestoringGarbageLeavesParametersUnchanged)
        {
            auto target = createPlugin (48000.0, 64);
            target->setStateInformation (saved.getData(), (int) saved.getSize());
            pumpMessages (50);

            juce::MemoryBlock garbage (saved);
            auto component = componentState (saved);
            // Keep the container intact and break only the processor's own magic.
            const auto* begin = static_cast<char*> (component.getData());
            const auto* end = begin + component.getSize();
            const char magic[] = { 'V', 'C', '2', '!' };
            // Finds the bytes given in magic inside the component state; the ASSERT stops the test
            // if they are not there.
            auto* found = const_cast<char*> (std::search (begin, end, std::begin (magic), std::end (magic)));
            ASSERT_NE (found, end);
            // XOR with 0x55 changes only the first byte of that sequence, so the magic fails to
            // match while the container, the length and the XML stay intact.
            found[0] ^= 0x55;
            juce::XmlElement head ("VST3PluginState");
            head.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
            juce::AudioProcessor::copyXmlToBinary (head, garbage);

            target->setStateInformation (garbage.getData(), (int) garbage.getSize());
            pumpMessages (50);
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR (target->getParameters()[i]->getValue(), storedValues[i], 0.0006f) << i;
        }
    }
}
