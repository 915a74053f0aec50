/*
 * Checks the choice between English and Japanese texts: prefersEnglishFor decides from a
 * display-language string, and localised picks one of two texts from the process's own decision.
 */
#include "editor/Language.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace brevonix
{
    struct LanguageCase
    {
        const char* displayLanguage;
        bool english;
    };

    // Lets GoogleTest print a case as its language and expected side in failure messages.
    void PrintTo (const LanguageCase& c, std::ostream* os)
    {
        *os << '"' << c.displayLanguage << "\" -> " << (c.english ? "English" : "Japanese");
    }

    class LanguageDecision : public ::testing::TestWithParam<LanguageCase> {};

    TEST_P (LanguageDecision, JapaneseOnlyForJaAndItsRegions)
    {
        EXPECT_EQ (prefersEnglishFor (GetParam().displayLanguage), GetParam().english)
            << "display language \"" << GetParam().displayLanguage << "\"";
    }

    // Japanese is chosen for "ja" alone or with a region after "-" or "_", ignoring case and
    // surrounding spaces. "jav" and the empty string go to English.
    INSTANTIATE_TEST_SUITE_P (DisplayLanguages, LanguageDecision, ::testing::Values (
        LanguageCase { "ja", false },
        LanguageCase { "ja-JP", false },
        LanguageCase { " JA-jp ", false },
        LanguageCase { "ja_JP", false },
        LanguageCase { "jav", true },      // Javanese, not Japanese
        LanguageCase { "en-US", true },
        LanguageCase { "fr-FR", true },
        LanguageCase { "", true }),
        [] (const ::testing::TestParamInfo<LanguageCase>& info)
        {
            // Test names may hold only letters, digits and underscores, so every other character
            // becomes '_'. The index keeps names distinct: " JA-jp " at index 2 becomes
            // "case2__JA_jp_".
            std::string name = "case" + std::to_string (info.index) + "_";
            for (const char* c = info.param.displayLanguage; *c != 0; ++c)
                name += std::isalnum ((unsigned char) *c) ? *c : '_';
            return name;
        });

    // The result depends on the machine's language, so the test checks agreement with
    // prefersEnglish rather than a fixed text.
    TEST (Localised, PicksTheSideOfTheProcessLanguage)
    {
        const auto picked = localised ("Before", juce::String::fromUTF8 (u8"処理前"));
        EXPECT_EQ (picked, prefersEnglish() ? juce::String ("Before") : juce::String::fromUTF8 (u8"処理前"));
        EXPECT_EQ (prefersEnglish(), prefersEnglishFor (queryDisplayLanguage()));
    }
}
