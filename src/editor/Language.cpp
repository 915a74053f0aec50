#include "editor/Language.h"

#include <clocale>
#include <string>

namespace brevonix
{
    bool prefersEnglishFor (const juce::String& displayLanguage)
    {
        const auto language = displayLanguage.trim().toLowerCase();
        const bool japanese = language == "ja" || language.startsWith ("ja-") || language.startsWith ("ja_");
        return ! japanese;
    }

    juce::String queryDisplayLanguage()
    {
        // On Linux the framework reads the language by switching the C locale to the
        // environment's and leaves it switched; inside a host that would change how
        // every library in the process parses and prints numbers.
        const char* current = std::setlocale (LC_ALL, nullptr);
        const std::string saved = current != nullptr ? current : "";
        auto language = juce::SystemStats::getDisplayLanguage();
        if (! saved.empty())
            std::setlocale (LC_ALL, saved.c_str());
        return language;
    }

    bool prefersEnglish()
    {
        static const bool english = prefersEnglishFor (queryDisplayLanguage());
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
