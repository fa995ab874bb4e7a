#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>
#include <vector>

// The editor's pictures, drawn from code. Every picture is a pure function of the
// typeface data, so regenerating gives identical files.
namespace artwork
{
struct Picture
{
    juce::String fileName; // e.g. "ambiXO1.png"; the extension chooses the encoder
    int width = 0;
    int height = 0;
    std::function<juce::Image(juce::Typeface::Ptr)> draw;
};

// Every picture with its file name and size.
std::vector<Picture> allPictures();

// The application's icon (the about card's emblem on a tile), drawn at size x size
// pixels for the desktop's icon theme.
juce::Image drawAppIcon(int size);
// The same icon as SVG text, from the same geometry, for the theme's scalable size.
juce::String appIconSvg();
// The pixel sizes the icon theme gets.
const std::vector<int>& appIconSizes();

// The encoded file of a picture: PNG, or JPEG at a fixed quality.
juce::MemoryBlock encode(const Picture& picture, const juce::Image& image);
} // namespace artwork
