#pragma once

// Byte forms shared by the state and link tests, built by hand from their layouts
// rather than by the code under test.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace WireTestUtils
{
// The document a fresh instance saves.
inline const char* const freshDocument =
    "<Root><Width>1</Width><RotX>0.5</RotX><RotY>0.5</RotY><RotZ>0.5</RotZ><Gain>0.9</Gain>"
    "<idxBassBoost>0</idxBassBoost><SofaPresetName></SofaPresetName><idxHrirType>0</idxHrirType>"
    "<idxInputConfig>-1</idxInputConfig><idxGUI>0</idxGUI><idxDefaultFilterType>2</idxDefaultFilterType>"
    "<glimraIpString>127.0.0.1</glimraIpString><glimraDeltaTms>0</glimraDeltaTms></Root>";

// State envelope: magic, little-endian length (the text's unless stated), text, zero byte.
inline std::vector<unsigned char> envelope(const std::string& text, long long statedLength = -1)
{
    const auto length = (uint32_t) (statedLength < 0 ? (long long) text.size() : statedLength);
    std::vector<unsigned char> bytes = { 0x56, 0x43, 0x32, 0x21 };
    for (int i = 0; i < 4; ++i)
        bytes.push_back((unsigned char) (length >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A 16-byte OSC message with one float: address padded to 8, ",f", big-endian value.
inline std::vector<unsigned char> oscFloat(const char* address, float value)
{
    std::vector<unsigned char> bytes(16, 0);
    std::memcpy(bytes.data(), address, std::strlen(address));
    bytes[8] = ',';
    bytes[9] = 'f';
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        bytes[12 + (size_t) i] = (unsigned char) (bits >> (24 - 8 * i));
    return bytes;
}

// A UDP port that was free a moment ago.
inline int freeUdpPort()
{
    juce::DatagramSocket probe(false);
    probe.bindToPort(0);
    return probe.getBoundPort();
}
} // namespace WireTestUtils
