#pragma once

// What a FLAC file really holds. Its header states a length that the framework's
// reader believes, and it gives silence beyond the last frame for as long as the
// header says; only decoding the stream tells where the samples end.

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

namespace FlacInput
{
struct Frames
{
    juce::int64 stated = 0;  // as the stream's header says (0: not stated)
    juce::int64 decoded = 0; // what decoding the stream to its end gave
};

// The sample frames of the FLAC stream in `file`; none when it is not one that can
// be decoded.
std::optional<Frames> countFrames(const juce::File& file);
} // namespace FlacInput
