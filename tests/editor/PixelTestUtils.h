#pragma once

#include "BinaryData.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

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
