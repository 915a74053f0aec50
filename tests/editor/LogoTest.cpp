/*
 * Checks the logo SVG compiled into the binary data and the drawable built from it, which keeps
 * only the icon.
 */
#include "editor/LogoDrawable.h"

#include "brevonix_assets/BinaryData.h"

#include <gtest/gtest.h>

namespace brevonix
{
    // Pins the asset's exact byte size and checks its viewBox, its fill and its two text elements,
    // so any edit to the file shows here.
    TEST (Logo, AssetIsThe172By44Document)
    {
        EXPECT_EQ (BinaryData::brevonix_logo_svgSize, 1072);
        const auto svg = juce::XmlDocument::parse (juce::String::fromUTF8 (BinaryData::brevonix_logo_svg, BinaryData::brevonix_logo_svgSize));
        ASSERT_NE (svg, nullptr);
        EXPECT_EQ (svg->getStringAttribute ("viewBox"), "0 0 172 44");
        EXPECT_EQ (svg->getStringAttribute ("fill"), "none");
        int texts = 0;
        for (auto* child : svg->getChildWithTagNameIterator ("text"))
        {
            juce::ignoreUnused (child);
            ++texts;
        }
        EXPECT_EQ (texts, 2);
    }

    // The bounds must cover about 60 by 40 units and end by x 61, which leaves no room for the
    // name text to the right.
    TEST (Logo, DrawableKeepsOnlyTheIconInA60By40View)
    {
        const auto logo = createLogoDrawable();
        ASSERT_NE (logo, nullptr);
        const auto bounds = logo->getDrawableBounds();
        EXPECT_LE (bounds.getRight(), 61.0f);   // no name text to the right of the frame
        EXPECT_GE (bounds.getWidth(), 58.0f);
        EXPECT_NEAR (bounds.getHeight(), 40.0f, 1.5f);
    }

    TEST (Logo, UnparsableDocumentGivesNoDrawable)
    {
        const char broken[] = "{ this is not XML }";
        // sizeof counts the terminating zero, hence the minus one. A null pointer with size 0 must
        // also give nullptr.
        EXPECT_EQ (createLogoDrawableFromSvg (broken, sizeof (broken) - 1), nullptr);
        EXPECT_EQ (createLogoDrawableFromSvg (nullptr, 0), nullptr);
    }
}
