#include "editor/Language.h"

namespace brevonix
{
    bool prefersEnglishFor (const juce::String& displayLanguage)
    {
        const auto language = displayLanguage.trim().toLowerCase();
        const bool japanese = language == "ja" || language.startsWith ("ja-") || language.startsWith ("ja_");
        return ! japanese;
    }

    bool prefersEnglish()
    {
        static const bool english = prefersEnglishFor (juce::SystemStats::getDisplayLanguage());
        return english;
    }

    juce::String localised (const juce::String& english, const juce::String& japanese)
    {
        return prefersEnglish() ? english : japanese;
    }

    juce::String localised (const BilingualText& text)
    {
        return juce::String::fromUTF8 (prefersEnglish() ? text.english : text.japanese);
    }
}
