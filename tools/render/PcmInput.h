#pragma once

// The renderer's own reading of uncompressed files, WAV (RIFF and RF64) and AIFF
// (and AIFF-C): what the header states, checked against the bytes the file really
// holds, and a reader of the samples that stops where they end. The framework's
// readers trust the sizes in a header and read past the end of a file as silence.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

namespace PcmInput
{
enum class Container
{
    none, // neither WAV nor AIFF
    wav,
    aiff
};

struct Layout
{
    bool floatingPoint = false;
    bool bigEndian = false;
    bool unsigned8 = false; // 8-bit samples stored with an offset of 128 (WAV)
    int channels = 0;
    double sampleRate = 0.0;
    int bytesPerSample = 0;
    int blockAlign = 0; // bytes per frame
    juce::int64 dataStart = 0;
    juce::int64 statedFrames = 0;  // as the header says
    juce::int64 presentFrames = 0; // whole frames the file really holds
};

struct Scan
{
    Container container = Container::none;
    std::optional<Layout> layout; // set when the header is usable
    juce::String problem;         // why not, when it is a WAV or AIFF file without a layout
};

// Reads the chunk headers from the start of `stream`, in whatever order they come.
// Sizes are never trusted: every position is checked against the stream's length
// before it is used.
Scan scan(juce::InputStream& stream);

// A reader of the samples of `layout`, as 32-bit floats, that takes ownership of
// the stream. Its length is the frames the file holds.
std::unique_ptr<juce::AudioFormatReader> createReader(std::unique_ptr<juce::InputStream> stream, const Layout& layout);
} // namespace PcmInput
