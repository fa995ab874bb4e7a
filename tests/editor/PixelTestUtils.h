#pragma once

#include "BinaryData.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace pixeltest
{
// Keeps an image as a PNG under the snapshot folder for looking at.
inline void save(const juce::Image& image, const juce::String& name)
{
    const juce::File folder(SFERAVOX_SNAPSHOT_DIR);
    folder.createDirectory();
    const juce::File file = folder.getChildFile(name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream(file);
    if (stream.openedOk())
        juce::PNGImageFormat().writeImageToStream(image, stream);
}

// Renders a component into an ARGB image at scale 1 and keeps it as a PNG under the
// snapshot folder for looking at.
inline juce::Image snapshot(juce::Component& component, const juce::String& name)
{
    juce::Image image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    save(image, name);
    return image;
}

inline juce::Image embedded(const char* resourceName)
{
    int size = 0;
    auto* data = BinaryData::getNamedResource(resourceName, size);
    return data != nullptr ? juce::ImageCache::getFromMemory(data, size) : juce::Image();
}

inline juce::Image blank(int width, int height)
{
    return juce::Image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
}

inline bool sameColour(juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance &&
           std::abs(a.getBlue() - b.getBlue()) <= tolerance && std::abs(a.getAlpha() - b.getAlpha()) <= tolerance;
}

// Relative luminance of an opaque sRGB colour (0 black to 1 white), as the web's
// accessibility guidelines define it.
inline double luminance(juce::Colour c)
{
    const auto linear = [](juce::uint8 channel)
    {
        const double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.getRed()) + 0.7152 * linear(c.getGreen()) + 0.0722 * linear(c.getBlue());
}

// Contrast ratio of two opaque colours: 1 for equal ones, 21 for black on white.
// Text wants 4.5 or more.
inline double contrast(juce::Colour a, juce::Colour b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The best contrast of a text with what lies under it: `withText` and `withoutText`
// are the same opaque scene with and without the text; each pixel in `area` that the
// text changes is compared with the same pixel without it.
inline double textContrast(const juce::Image& withText, const juce::Image& withoutText, juce::Rectangle<int> area)
{
    double best = 1.0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            best = std::max(best, contrast(withText.getPixelAt(x, y), withoutText.getPixelAt(x, y)));
    return best;
}

// Number of pixels whose premultiplied values differ.
inline int countDifferentPixels(const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return -1;
    int different = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y).getPixelARGB().getNativeARGB() != b.getPixelAt(x, y).getPixelARGB().getNativeARGB())
                ++different;
    return different;
}

inline bool isTransparentRow(const juce::Image& image, int y)
{
    for (int x = 0; x < image.getWidth(); ++x)
        if (image.getPixelAt(x, y).getAlpha() != 0)
            return false;
    return true;
}

inline bool isTransparent(const juce::Image& image)
{
    for (int y = 0; y < image.getHeight(); ++y)
        if (! isTransparentRow(image, y))
            return false;
    return true;
}
} // namespace pixeltest
