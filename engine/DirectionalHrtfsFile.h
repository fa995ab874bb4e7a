#pragma once

#include "engine/DirectionalHrtfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The stored form of a DirectionalHrtfs (the built-in model ships in it), all
// numbers little-endian:
//
//   offset  size  field
//        0     8  magic "SVXDHRTF"
//        8     4  uint32 version (1)
//       12     4  uint32 size of the whole file in bytes
//       16     4  uint32 CRC-32 (IEEE 802.3) of bytes 20 .. size - 1
//       20     4  uint32 numDirections M
//       24     4  uint32 numFrequencies F
//       28     8  float64 frequencyStep, hertz
//       36     8  float64 highestFrequency, hertz
//       44     4  uint32 magnitude steps per decibel (256)
//       48     4  int32 floor of the magnitudes in steps (-120 dB)
//       52     4  uint32 bytes of the magnitude stream
//       56  12 M  float32 directions, x y z per direction
//            4 M  float32 interaural delays, seconds
//            16 F float32 diffuse covariance, 4 per frequency
//                 the magnitude stream
//
// Magnitudes are kept as whole steps of 20 log10 |H| (1/256 dB, at least the
// floor, at most 32767), which the stream codes without loss: per response
// (direction-major, then ear) a 2-bit mode, for modes 1 and 2 the index of an
// earlier response (ceil(log2(2 M)) bits, at least 1), a 5-bit Rice parameter
// r, then F residuals, each zigzag-coded (0, -1, 1, -2 .. as 0, 1, 2, 3 ..) as
// a Rice code: u >> r ones, a zero, the low r bits of u; when u >> r is 32 or
// more, 32 ones and then u in 32 bits. The residual is the step value less its
// prediction: mode 0 the response's previous frequency (0 before the first),
// mode 1 the earlier response at the same frequency, mode 2 the previous
// frequency plus the earlier response's change from its previous frequency
// (mode 1 at the first). Bits fill each byte from its lowest; the stream ends
// in zero bits to a whole byte.
//
// Threads: plain functions without shared state; they allocate, so never on the
// audio thread.
namespace DirectionalHrtfsFile
{
constexpr char magic[8] = { 'S', 'V', 'X', 'D', 'H', 'R', 'T', 'F' };
constexpr uint32_t version = 1;
constexpr size_t headerSize = 56;
constexpr int stepsPerDb = 256;
constexpr int floorDb = -120;
// Sizes a file may claim: far beyond any measured head, far below what would
// exhaust memory.
constexpr uint32_t maxDirections = 1u << 16;
constexpr uint32_t maxFrequencies = 1u << 13;

// The file of `model`'s arrays (its lookup is not stored). Empty when the model
// is not usable or memory runs out.
std::vector<uint8_t> write(const DirectionalHrtfs& model) noexcept;

// The model a file holds, lookup prepared; a default (empty, unusable) model
// when the bytes are not such a file: a wrong magic, version or size, a
// checksum that does not match, counts out of range, a stream that does not
// decode to exactly its length, values that are not finite, directions that
// are not of unit length, or memory running out.
DirectionalHrtfs read(const void* bytes, size_t size) noexcept;

// CRC-32 as the header holds it, for tools that check a file.
uint32_t checksum(const uint8_t* bytes, size_t size) noexcept;

// The magnitude a step value stands for, and the step value of a magnitude.
float magnitudeOfSteps(int steps) noexcept;
int stepsOfMagnitude(float magnitude) noexcept;
} // namespace DirectionalHrtfsFile
