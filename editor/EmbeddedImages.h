#pragma once

#include "BinaryData.h"

#include <juce_graphics/juce_graphics.h>

// A picture embedded in the plug-in by its resource name, decoded once through the
// framework's image cache; an invalid image when there is no such resource.
// Message thread (the image cache is shared).
inline juce::Image loadEmbeddedImage(const char* resourceName)
{
    int size = 0;
    if (auto* data = BinaryData::getNamedResource(resourceName, size))
        return juce::ImageCache::getFromMemory(data, size);
    return {};
}
