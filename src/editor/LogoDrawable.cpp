/*
 * Builds the header icon by parsing the embedded SVG as UTF-8 XML, stripping its top-level text
 * elements and forcing a 60 x 40 frame before handing the XML to the framework's SVG loader.
 */
#include "editor/LogoDrawable.h"

#include "brevonix_assets/BinaryData.h"

namespace brevonix
{
    std::unique_ptr<juce::Drawable> createLogoDrawableFromSvg (const char* utf8Data, size_t numBytes)
    {
        if (utf8Data == nullptr || numBytes == 0)
            return {};

        auto svg = juce::XmlDocument::parse (juce::String::fromUTF8 (utf8Data, (int) numBytes));
        if (svg == nullptr)
            return {};

        // Only direct children are scanned. The next sibling is fetched first because
        // removeChildElement with true deletes the element being removed.
        for (auto* child = svg->getFirstChildElement(); child != nullptr;)
        {
            auto* next = child->getNextElement();
            if (child->hasTagName ("text"))
                svg->removeChildElement (child, true);
            child = next;
        }

        // These overwrite any size the file declares, so the drawing keeps the 60 x 40 frame that
        // paintStaticLayer places it into.
        svg->setAttribute ("viewBox", "0 0 60 40");
        svg->setAttribute ("width", 60);
        svg->setAttribute ("height", 40);
        return juce::Drawable::createFromSVG (*svg);
    }

    std::unique_ptr<juce::Drawable> createLogoDrawable()
    {
        return createLogoDrawableFromSvg (BinaryData::brevonix_logo_svg, (size_t) BinaryData::brevonix_logo_svgSize);
    }
}
