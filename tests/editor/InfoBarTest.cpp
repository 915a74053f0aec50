/*
 * Checks InfoBar, which derives its text from a key through two functions given to its
 * constructor: one for a key's own text and one for the default hint. A known key shows its text,
 * any other key (including the empty one) shows the default, and a bar given no key leaves its
 * text empty until it is first painted. Also checks that the bar passes mouse clicks through and
 * is not opaque, and checks the punctuation rules of the shared text table.
 */
#include "editor/EditorTexts.h"
#include "editor/InfoBar.h"

#include <gtest/gtest.h>

namespace brevonix
{
    TEST (InfoBar, ShowsTheDefaultHintBeforeAnyKey)
    {
        InfoBar bar (infoTextForKey, defaultInfoText);
        bar.setBounds (0, 0, 772, 34);
        EXPECT_TRUE (bar.getText().isEmpty());
        // createComponentSnapshot paints the bar once, which is the only step here that fills in
        // the default text.
        bar.createComponentSnapshot (bar.getLocalBounds());   // the first paint computes it
        EXPECT_EQ (bar.getText(), defaultInfoText());
    }

    TEST (InfoBar, KnownKeysShowTheirTextAndEverythingElseTheDefault)
    {
        InfoBar bar (infoTextForKey, defaultInfoText);
        struct Case { const char* key; bool known; };
        // Keys are matched exactly: "Strength" differs from "strength" only in case and still gets
        // the default text.
        for (const auto c : { Case { "mode", true }, Case { "strength", true }, Case { "voice", true },
                              Case { "bypass", true }, Case { "view", true }, Case { "Strength", false },
                              Case { "knob", false }, Case { "", false } })
        {
            bar.setKey (c.key);
            EXPECT_EQ (bar.getKey(), juce::String (c.key));
            EXPECT_EQ (bar.getText(), c.known ? infoTextForKey (c.key) : defaultInfoText()) << c.key;
            EXPECT_FALSE (bar.getText().isEmpty());
        }
    }

    TEST (InfoBar, MissingTextSourcesGiveEmptyText)
    {
        // With neither function the text is empty, even for a known key. With only the default
        // function, the known key "mode" gets the default.
        InfoBar bar ({}, {});
        bar.setKey ("mode");
        EXPECT_TRUE (bar.getText().isEmpty());
        InfoBar defaultOnly ({}, [] { return juce::String ("hint"); });
        defaultOnly.setKey ("mode");
        EXPECT_EQ (defaultOnly.getText(), "hint");
    }

    TEST (InfoBar, NeverTakesTheMouse)
    {
        InfoBar bar (infoTextForKey, defaultInfoText);
        bool self = true, children = true;
        // Both flags false means the bar takes clicks neither itself nor through its children, so
        // the clicks go to whatever lies beneath it.
        bar.getInterceptsMouseClicks (self, children);
        EXPECT_FALSE (self);
        EXPECT_FALSE (children);
        EXPECT_FALSE (bar.isOpaque());
    }

    TEST (EditorTexts, EnglishEndsWithAFullStopAndJapaneseWithout)
    {
        // Runs over every entry. The Japanese side may end in neither an ASCII full stop nor the
        // ideographic one.
        for (const auto& entry : texts::infoEntries)
        {
            const auto english = juce::String::fromUTF8 (entry.text.english);
            const auto japanese = juce::String::fromUTF8 (entry.text.japanese);
            EXPECT_TRUE (english.endsWith (".")) << entry.key;
            EXPECT_FALSE (japanese.endsWith (".") || japanese.endsWith (juce::String::fromUTF8 (u8"。"))) << entry.key;
        }
        // The switching text must end in the single ellipsis character, making 10 characters in
        // all rather than three separate dots.
        EXPECT_EQ (juce::String::fromUTF8 (texts::switching.english), juce::String::fromUTF8 (u8"Switching\u2026"));
        EXPECT_EQ (juce::String::fromUTF8 (texts::switching.english).length(), 10);
    }
}
