#include "editor/Language.h"

#include <gtest/gtest.h>

namespace brevonix
{
    struct LanguageCase
    {
        const char* displayLanguage;
        bool english;
    };

    class LanguageDecision : public ::testing::TestWithParam<LanguageCase> {};

    TEST_P (LanguageDecision, JapaneseOnlyForJaAndItsRegions)
    {
        EXPECT_EQ (prefersEnglishFor (GetParam().displayLanguage), GetParam().english)
            << "display language \"" << GetParam().displayLanguage << "\"";
    }

    INSTANTIATE_TEST_SUITE_P (DisplayLanguages, LanguageDecision, ::testing::Values (
        LanguageCase { "ja", false },
        LanguageCase { "ja-JP", false },
        LanguageCase { " JA-jp ", false },
        LanguageCase { "ja_JP", false },
        LanguageCase { "jav", true },      // Javanese, not Japanese
        LanguageCase { "en-US", true },
        LanguageCase { "fr-FR", true },
        LanguageCase { "", true }));

    TEST (Localised, PicksTheSideOfTheProcessLanguage)
    {
        const auto picked = localised ("Before", juce::String::fromUTF8 (u8"処理前"));
        EXPECT_EQ (picked, prefersEnglish() ? juce::String ("Before") : juce::String::fromUTF8 (u8"処理前"));
        EXPECT_EQ (prefersEnglish(), prefersEnglishFor (juce::SystemStats::getDisplayLanguage()));
    }
}
