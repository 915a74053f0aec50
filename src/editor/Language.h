#pragma once

#include <juce_core/juce_core.h>

namespace brevonix
{
    /** True unless the given display language (as the OS reports it, e.g. "ja-JP")
        is Japanese. This is the pure decision behind prefersEnglish(). */
    bool prefersEnglishFor (const juce::String& displayLanguage);

    /** The OS display language, leaving the process's C locale as it was. */
    juce::String queryDisplayLanguage();

    /** The process-wide language choice, made once from the OS display language. */
    bool prefersEnglish();

    /** Picks the English or the Japanese form of a visible text. */
    juce::String localised (const juce::String& english, const juce::String& japanese);

    /** A visible text in both languages, stored as UTF-8 literals. */
    struct BilingualText
    {
        const char* english;
        const char* japanese;
    };

    juce::String localised (const BilingualText&);
}
