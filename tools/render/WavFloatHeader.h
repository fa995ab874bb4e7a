#pragma once

// The header of a 32-bit float WAV, in the 104 bytes that the framework's
// writer puts before the samples (RIFF, WAVE, a JUNK chunk, a 16-byte fmt chunk
// and the data chunk's header).
// That fmt chunk lacks cbSize and the file has no fact chunk, which readers
// such as sox warn of; this header has both, in the same 104 bytes, so the samples
// stay where they are. Stateless; any thread.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace WavFloatHeader
{
constexpr int size = 104;

// Whether the writer left a plain RIFF file (not RF64) that this header fits:
// it switches to RF64 once the samples reach 4 GiB.
constexpr bool fits(int channels, std::int64_t frames)
{
    return channels > 0 && channels <= 64 && frames >= 0 && frames * channels * 4 < (std::int64_t{ 1 } << 32) - size;
}

inline std::array<std::uint8_t, size> make(std::uint32_t sampleRate, int channels, std::uint32_t frames)
{
    const std::uint32_t bytesPerFrame = (std::uint32_t) channels * 4;
    std::array<std::uint8_t, size> h{};
    size_t at = 0;
    const auto tag = [&](const char* name)
    {
        for (int i = 0; i < 4; ++i)
            h.at(at++) = (std::uint8_t) name[i];
    };
    const auto u16 = [&](std::uint32_t v)
    {
        h.at(at++) = (std::uint8_t) v;
        h.at(at++) = (std::uint8_t)(v >> 8);
    };
    const auto u32 = [&](std::uint32_t v)
    {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    const std::uint32_t dataBytes = frames * bytesPerFrame;
    tag("RIFF");
    u32((std::uint32_t) size - 8 + dataBytes);
    tag("WAVE");
    // The rest of the framework's reserve, kept as padding before the format.
    tag("JUNK");
    u32(38);
    at += 38;
    tag("fmt ");
    u32(18);
    u16(3); // IEEE float
    u16((std::uint32_t) channels);
    u32(sampleRate);
    u32(sampleRate * bytesPerFrame);
    u16(bytesPerFrame);
    u16(32);
    u16(0); // cbSize: no extension
    tag("fact");
    u32(4);
    u32(frames);
    tag("data");
    u32(dataBytes);
    jassert(at == size);
    return h;
}
} // namespace WavFloatHeader
