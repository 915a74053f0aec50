/*
 * Checks that ModelConfig::matchesFrameContract accepts a config.ini only when each checked key
 * holds the expected value. The official package passes as it stands, and also with numbers
 * written in another form. Every single edit or removal in the parameter list must fail. Each case
 * starts from the official file, reread from disk, and changes it as text through withValue.
 */
#include "ArchiveFiles.h"
#include "LibdfFixture.h"
#include "ModelConfig.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brevonix::dftest
{
    namespace
    {
        std::string officialConfig()
        {
            // readFile yields raw bytes; they are copied unchanged into the string, so an
            // unreadable or missing file shows up as empty text.
            const auto bytes = readFile (std::string (DF_OFFICIAL_MODEL_DIR) + "/config.ini");
            return std::string (bytes.begin(), bytes.end());
        }

        // The text with key's line in section replaced (or removed when value is null).
        std::string withValue (const std::string& text, const std::string& section, const std::string& key, const char* value)
        {
            std::istringstream lines (text);
            std::string line, current, result;
            while (std::getline (lines, line))
            {
                if (! line.empty() && line.front() == '[')
                    current = line.substr (1, line.find (']') - 1);
                // rfind with position 0 is a prefix test. The trailing space stops "sr" from
                // matching a longer key such as "sr_x", so keys must be written as "key = ...".
                // Every matching line in the section is replaced. A key absent from the section is
                // never added.
                if (current == section && line.rfind (key + " ", 0) == 0)
                {
                    if (value != nullptr)
                        result += key + " = " + value + "\n";
                    // Skipping the original line is what removes it when value is null.
                    continue;
                }
                // getline strips the newline; each kept line gets one back, so the result always
                // ends in a newline even if the file did not.
                result += line + "\n";
            }
            return result;
        }
    }

    TEST (ModelConfig, OfficialPackageMatchesTheFrameContract)
    {
        const auto text = officialConfig();
        ASSERT_FALSE (text.empty());
        EXPECT_TRUE (brevonix::df::ModelConfig (text).matchesFrameContract());
    }

    TEST (ModelConfig, EquivalentNumberFormsAreAccepted)
    {
        // The rewritten values differ from the official text only in spelling, so passing here
        // shows the check compares numbers, not strings.
        EXPECT_TRUE (brevonix::df::ModelConfig (withValue (officialConfig(), "df", "norm_tau", "1.0")).matchesFrameContract());
        EXPECT_TRUE (brevonix::df::ModelConfig (withValue (officialConfig(), "df", "sr", "48000.0")).matchesFrameContract());
    }

    struct ConfigChange
    {
        const char* section;
        const char* key;
        const char* value;   // null: the line is removed
    };

    class ModelConfigMismatch : public ::testing::TestWithParam<ConfigChange> {};

    TEST_P (ModelConfigMismatch, IsRejected)
    {
        const auto& c = GetParam();
        const auto text = withValue (officialConfig(), c.section, c.key, c.value);
        // A change that leaves the text as it was would make the rejection vacuous; this catches a
        // key that is not found in its section.
        ASSERT_NE (text, officialConfig());
        EXPECT_FALSE (brevonix::df::ModelConfig (text).matchesFrameContract());
    }

    INSTANTIATE_TEST_SUITE_P (EveryCheckedValue, ModelConfigMismatch, ::testing::Values (
        ConfigChange { "df", "sr", "44100" },
        ConfigChange { "df", "fft_size", "1024" },
        ConfigChange { "df", "hop_size", "240" },
        ConfigChange { "df", "nb_erb", "24" },
        ConfigChange { "df", "nb_df", "64" },
        ConfigChange { "df", "df_order", "3" },
        ConfigChange { "df", "df_lookahead", "0" },
        ConfigChange { "df", "norm_tau", "0.5" },
        ConfigChange { "df", "min_nb_erb_freqs", "1" },
        ConfigChange { "deepfilternet", "conv_lookahead", "0" },
        ConfigChange { "df", "sr", "48000 Hz" },
        ConfigChange { "df", "sr", "" },
        ConfigChange { "df", "sr", nullptr },
        ConfigChange { "deepfilternet", "conv_lookahead", nullptr }));

    TEST (ModelConfig, ValueInAnotherSectionDoesNotCount)
    {
        // conv_lookahead belongs to [deepfilternet]; the same key under [df] is not it.
        auto text = withValue (officialConfig(), "deepfilternet", "conv_lookahead", nullptr);
        // The key is put back in the text under a second [df] header, so only the section it sits
        // in is wrong, and the check must still fail.
        text += "[df]\nconv_lookahead = 2\n";
        EXPECT_FALSE (brevonix::df::ModelConfig (text).matchesFrameContract());
    }
}
