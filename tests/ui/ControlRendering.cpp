/*
 * Drawing and comparison helpers for the UI tests. Components are rendered to software images at a
 * chosen scale, and colours are compared per channel within a tolerance. Images can be laid side
 * by side and written out as PNG screenshots. coloursNear wraps coloursClose so that a failure
 * prints both colours and the tolerance.
 */
#include "ControlRendering.h"

#include <cstdlib>

namespace brevonix::test
{
    juce::Image renderComponent (juce::Component& component, juce::Colour background, float scale)
    {
        const auto w = juce::roundToInt ((float) component.getWidth() * scale);
        const auto h = juce::roundToInt ((float) component.getHeight() * scale);
        // At least 1 px each way, so a zero-size component still gives a valid image.
        juce::Image image (juce::Image::ARGB, juce::jmax (w, 1), juce::jmax (h, 1), true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.fillAll (background);
        // The transform is added after the fill, so the background covers the whole image while
        // the component paints in its own units scaled up.
        g.addTransform (juce::AffineTransform::scale (scale));
        component.paintEntireComponent (g, true);
        return image;
    }

    void saveScreenshot (const juce::Image& image, const juce::String& name)
    {
        const juce::File folder (BREVONIX_SCREENSHOT_DIR);
        folder.createDirectory();
        const auto file = folder.getChildFile (name + ".png");
        // FileOutputStream appends to an existing file, so the old screenshot is deleted first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        // An ASSERT in a void function returns early, so nothing is written to a stream that
        // failed to open.
        ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (image, out));
    }

    juce::Image sideBySide (const juce::Array<juce::Image>& images, int gap, juce::Colour background)
    {
        // Width is one gap plus each image's width and a gap, e.g. two 100-px images with gap 12
        // give 236; height adds a gap above and below the tallest.
        int width = gap, height = 0;
        for (auto& image : images)
        {
            width += image.getWidth() + gap;
            height = juce::jmax (height, image.getHeight());
        }
        juce::Image canvas (juce::Image::ARGB, width, height + 2 * gap, true, juce::SoftwareImageType());
        juce::Graphics g (canvas);
        g.fillAll (background);
        int x = gap;
        for (auto& image : images)
        {
            g.drawImageAt (image, x, gap);
            x += image.getWidth() + gap;
        }
        return canvas;
    }

    bool coloursClose (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        return std::abs ((int) actual.getRed() - (int) expected.getRed()) <= tolerance
            && std::abs ((int) actual.getGreen() - (int) expected.getGreen()) <= tolerance
            && std::abs ((int) actual.getBlue() - (int) expected.getBlue()) <= tolerance
            && std::abs ((int) actual.getAlpha() - (int) expected.getAlpha()) <= tolerance;
    }

    ::testing::AssertionResult coloursNear (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        if (coloursClose (actual, expected, tolerance))
            return ::testing::AssertionSuccess();
        // toDisplayString(true) includes alpha, matching the channels coloursClose checks.
        return ::testing::AssertionFailure() << "got " << actual.toDisplayString (true)
                                             << ", expected " << expected.toDisplayString (true)
                                             << " (tolerance " << tolerance << ")";
    }

    juce::Colour pixel (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y);
    }
}
