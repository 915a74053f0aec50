#pragma once

#include "editor/Language.h"

namespace brevonix
{
    /** Every visible text of the editor window, in English and Japanese. An empty
        English side means the text is shown only in Japanese. */
    namespace texts
    {
        extern const BilingualText narrationSubtitle;
        extern const BilingualText vocalSubtitle;

        extern const BilingualText modeCaption;
        extern const BilingualText spectrumCaption;
        extern const BilingualText strengthCaption;
        extern const BilingualText voiceProtectCaption;

        extern const BilingualText switching;
        extern const BilingualText narrationStatus[2];
        extern const BilingualText vocalStatus[2];

        extern const BilingualText legendBefore;
        extern const BilingualText legendAfter;

        extern const BilingualText defaultHint;

        struct InfoEntry
        {
            const char* key;
            BilingualText text;
        };

        /** Help texts of the information strip by info key. */
        extern const InfoEntry infoEntries[5];
    }

    /** Help text for an info key in the current language, or empty for an unknown key. */
    juce::String infoTextForKey (const juce::String& key);

    /** The information strip's default hint in the current language. */
    juce::String defaultInfoText();
}
