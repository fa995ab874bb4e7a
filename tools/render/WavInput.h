#pragma once

// The renderer's own look at a WAV file before anything reads its samples: what the
// header states, checked against the bytes the file really holds, and a reader for
// 64-bit float samples, which the framework's WAV reader refuses.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

namespace WavInput
{
struct Layout
{
    bool floatingPoint = false;
    int channels = 0;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    int blockAlign = 0; // bytes per frame
    juce::int64 dataStart = 0;
    juce::int64 statedFrames = 0;  // as the data chunk's size says
    juce::int64 presentFrames = 0; // whole frames the file really holds
};

struct Scan
{
    bool isWav = false;           // RIFF or RF64 with a WAVE form; else another format
    std::optional<Layout> layout; // set when the header is usable
    juce::String problem;         // why not, when it is a WAV without a layout
};

// Reads the chunk headers from the start of `stream`. Sizes are never trusted: every
// position is checked against the stream's length before it is used.
Scan scan(juce::InputStream& stream);

inline bool needsOwnReader(const Layout& layout)
{
    return layout.floatingPoint && layout.bitsPerSample == 64;
}

// A reader of the 64-bit float samples of `layout`, giving them as 32-bit floats;
// it takes ownership of the stream.
std::unique_ptr<juce::AudioFormatReader> createFloat64Reader(std::unique_ptr<juce::InputStream> stream, const Layout& layout);
} // namespace WavInput
