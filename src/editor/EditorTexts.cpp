/*
 * Defines the bilingual texts declared in EditorTexts.h and the two lookups that turn them into
 * juce::String in the current language. infoTextForKey scans the five info entries by key and
 * localises the match, and defaultInfoText localises the default hint. Both go through
 * localised(), so every result follows the language choice that is made once per process.
 */
#include "editor/EditorTexts.h"

namespace brevonix
{
    namespace texts
    {
        const BilingualText narrationSubtitle { u8"Speech", u8"話し声" };
        const BilingualText vocalSubtitle { u8"Singing", u8"歌" };

        // An empty English side makes localised() return an empty string for English users, and
        // drawSectionTitle then draws the title with no caption beside it.
        const BilingualText modeCaption { u8"", u8"声の種類" };
        const BilingualText spectrumCaption { u8"", u8"雑音の減り方" };
        const BilingualText strengthCaption { u8"Amount", u8"消す強さ" };
        const BilingualText voiceProtectCaption { u8"Keep voice", u8"声を守る" };

        const BilingualText switching { u8"Switching…", u8"切り替え中…" };
        // Each status array must keep exactly two entries to match the extern declaration in
        // EditorTexts.h.
        const BilingualText narrationStatus[2] {
            { u8"For talk and streams.", u8"配信・ナレーション向け。" },
            { u8"Clears noise behind speech.", u8"話し声の後ろの雑音を消す" }
        };
        const BilingualText vocalStatus[2] {
            { u8"For singing.", u8"歌向け。" },
            { u8"Clears noise behind vocals.", u8"歌の後ろの雑音を消す" }
        };

        const BilingualText legendBefore { u8"Before", u8"処理前" };
        const BilingualText legendAfter { u8"After", u8"処理後" };

        const BilingualText defaultHint {
            u8"Pick a mode, then hover over a knob to see what it changes.",
            u8"モードを選んで、ノブにマウスを乗せると、何が変わるかをここに出します"
        };

        // Keys are matched exactly against what callers pass to infoTextForKey. A key missing here
        // yields an empty string, which InfoBar replaces with the default hint. Adding an entry
        // means changing the size 5 here and in the header.
        const InfoEntry infoEntries[5] {
            { "mode", { u8"Pick by the kind of voice: NARRATION for talk and streams, VOCAL for singing. Switching keeps both knob settings.",
                        u8"声の種類で選びます。話し声や配信は NARRATION、歌は VOCAL。切り替えてもノブの値はそのまま残ります" } },
            { "strength", { u8"How much noise to remove. Higher is quieter, but too high can thin the voice.",
                            u8"雑音をどこまで消すかです。上げるほど静かになりますが、上げすぎると声が細くなります" } },
            { "voice", { u8"How much of the voice's texture to keep. Turn up if the voice sounds muffled or rough.",
                         u8"声の質感をどこまで残すかです。声がこもる、かすれるときは上げます" } },
            { "bypass", { u8"While lit, processing stops and you hear the original. Use it to compare.",
                          u8"点けている間は処理を止めて、元の音をそのまま出します。効き具合の聴き比べに使います" } },
            { "view", { u8"Grey is before, cyan is after. Where there is no voice, cyan should sit low.",
                        u8"灰色が処理前、水色が処理後です。声のないところで水色が下がっていれば、雑音が消えています" } }
        };
    }

    juce::String infoTextForKey (const juce::String& key)
    {
        // This is a linear, case-sensitive search where the first match wins, so a duplicate key
        // would hide any later entry with the same key.
        for (const auto& entry : texts::infoEntries)
            if (key == entry.key)
                return localised (entry.text);
        // No entry has an empty key, so the empty key also ends up here.
        return {};
    }

    juce::String defaultInfoText()
    {
        return localised (texts::defaultHint);
    }
}
