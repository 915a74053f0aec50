// The parameter list exactly as a host sees it through the VST3 client.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

namespace brevonix::hosted
{
    namespace
    {
        // The host's expected view of one plug-in parameter, compared field by field with the
        // instance's parameter at the same index.
        struct ExpectedParameter
        {
            const char* id;         // the processor's parameter ID
            const char* name;
            float defaultValue;     // normalised
            const char* defaultText;
            const char* lowText;    // text at normalised 0
            const char* highText;   // text at normalised 1
            bool discrete;
            int steps;              // only checked for discrete parameters
        };

        // Order matters: entry i is compared with getParameters()[i], so reordering or inserting a
        // parameter fails every index after it.
        const ExpectedParameter expectedParameters[] = {
            { "strength",      "Strength",      0.75f, "75.0",      "0.0",       "100.0", false, 0 },
            { "voice_protect", "Voice Protect", 0.85f, "85.0",      "0.0",       "100.0", false, 0 },
            { "bypass",        "Bypass",        0.0f,  "Off",       "Off",       "On",    true,  2 },
            { "nc_model",      "Mode",          0.0f,  "Narration", "Narration", "Vocal", true,  2 },
        };

        // SetUp loads a new instance for every test, so the values read are untouched defaults.
        class HostedParametersTest : public ::testing::TestWithParam<int>
        {
        protected:
            void SetUp() override { plugin = createPlugin(); }
            std::unique_ptr<juce::AudioPluginInstance> plugin;
        };

        TEST_P (HostedParametersTest, MatchesTheLayoutAtItsPosition)
        {
            const auto index = GetParam();
            const auto& expected = expectedParameters[index];
            const auto& parameters = plugin->getParameters();
            // Guards the indexing below; a host list shorter than the table stops the test instead
            // of reading past its end.
            ASSERT_GT (parameters.size(), index);
            auto* parameter = parameters[index];

            EXPECT_EQ (parameter->getName (128), expected.name);
            EXPECT_NEAR (parameter->getDefaultValue(), expected.defaultValue, 1.0e-6f);
            // Both the declared default and the current value are checked, and for a new instance
            // the two must agree.
            EXPECT_NEAR (parameter->getValue(), expected.defaultValue, 1.0e-6f);
            EXPECT_EQ (parameter->getCurrentValueAsText(), expected.defaultText);
            EXPECT_EQ (parameter->getText (0.0f, 128), expected.lowText);
            EXPECT_EQ (parameter->getText (1.0f, 128), expected.highText);
            EXPECT_EQ (parameter->getLabel(), "");
            EXPECT_TRUE (parameter->isAutomatable());
            EXPECT_EQ (parameter->isDiscrete(), expected.discrete);
            if (expected.discrete)
            {
                // Compared only for discrete parameters; the continuous entries carry 0 steps,
                // which is never checked.
                EXPECT_EQ (parameter->getNumSteps(), expected.steps);
            }

            // Hosts file automation under the ID; it must stay the framework's
            // hash of the unversioned parameter ID.
            auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
            // Only a hosted parameter exposes the ID a host stores; a failed cast stops the test
            // here instead of dereferencing null.
            ASSERT_NE (hosted, nullptr);
            EXPECT_EQ (hosted->getParameterID(),
                       juce::String (juce::VST3ClientExtensions::convertJuceParameterId (expected.id, true)));
        }

        // Range(0, 4) gives indices 0 to 3, one per table entry; each test is named after the ID
        // with underscores removed, e.g. voice_protect becomes voiceprotect.
        INSTANTIATE_TEST_SUITE_P (InLayoutOrder, HostedParametersTest, ::testing::Range (0, 4),
                                  [] (const auto& info) { return juce::String (expectedParameters[info.param].id).removeCharacters ("_").toStdString(); });

        // Strength and Voice Protect map normalised 0..1 onto 0..100 shown with one decimal: 0.5
        // gives "50.0", 0.123 gives "12.3", and the text "42.5" converts back to 0.425.
        TEST (HostedParameters, ContinuousValuesMapLinearlyOntoZeroToHundredInTenths)
        {
            auto plugin = createPlugin();
            for (int index : { 0, 1 })
            {
                auto* parameter = plugin->getParameters()[index];
                SCOPED_TRACE (parameter->getName (128).toStdString());
                EXPECT_EQ (parameter->getText (0.5f, 128), "50.0");
                EXPECT_EQ (parameter->getText (0.123f, 128), "12.3");
                EXPECT_NEAR (parameter->getValueForText ("42.5"), 0.425f, 1.0e-6f);
            }
        }

        // Five parameters in all: the plug-in's four, plus the host bypass the client adds at
        // index 4, so two of them are named "Bypass".
        TEST (HostedParameters, HostAddsItsOwnBypassLastAndNoProgramParameter)
        {
            auto plugin = createPlugin();
            const auto& parameters = plugin->getParameters();
            ASSERT_EQ (parameters.size(), 5);

            auto* hostBypass = plugin->getBypassParameter();
            ASSERT_NE (hostBypass, nullptr);
            EXPECT_EQ (hostBypass, parameters[4]);
            EXPECT_EQ (hostBypass->getName (128), "Bypass");
            EXPECT_NE (hostBypass, parameters[2]);   // the plug-in's own crossfading bypass stays separate
            EXPECT_EQ (parameters[2]->getName (128), "Bypass");
        }

        // The VST3 client publishes a program list only for more than one
        // program; if a host does see the single program, it is "Default".
        TEST (HostedParameters, SingleProgramIsDefaultWhenVisible)
        {
            auto plugin = createPlugin();
            // At most one program; its name is checked only when the host actually sees it.
            ASSERT_LE (plugin->getNumPrograms(), 1);
            if (plugin->getNumPrograms() == 1)
            {
                EXPECT_EQ (plugin->getProgramName (0), "Default");
            }
        }

        // Mode converts its choice names back to the ends of its two-step range: "Vocal" to 1 and
        // "Narration" to 0.
        TEST (HostedParameters, ChoiceTextsConvertBackToTheirValues)
        {
            auto plugin = createPlugin();
            auto* mode = plugin->getParameters()[3];
            EXPECT_NEAR (mode->getValueForText ("Vocal"), 1.0f, 1.0e-6f);
            EXPECT_NEAR (mode->getValueForText ("Narration"), 0.0f, 1.0e-6f);
        }
    }
}
