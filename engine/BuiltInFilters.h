#pragma once

#include "engine/DecoderFilters.h"

// The 45 built-in decoder tables (resources/filters/builtin-tables.f32, embedded
// in the binary) and the rules that pick one: five sample-rate bands, nine tables
// per band. Every table is DecoderFilters::tableSize floats: ear-major, then ACN
// channel, then 512 taps. Constant data: any thread may read it.
namespace BuiltInFilters
{
constexpr int numBands = 5;
constexpr int tablesPerBand = 9;
constexpr int numTables = numBands * tablesPerBand;

// Position of a table within its band.
enum Slot : int
{
    startupSlot = 0,
    youtubeFirstOrder = 1, // then second and third order
    stellhornFirstOrder = 4,
    facebookSecondOrder = 7, // used for first- and second-order input
    facebookThirdOrder = 8
};

// Band 0..4 for a sample rate in Hz: below 46000, below 68000, below 92000,
// below 144000, and the rest.
int bandForRate(int sampleRateHz) noexcept;

// The rate a band's tables are made for: 44100, 48000, 88200, 96000 or 192000.
int rateOfBand(int band) noexcept;

// The slot for a filter type (a DecoderFilterType) and an input format (0, 1, 2
// for ambiX first, second, third order; anything else counts as first order);
// -1 for a filter type outside 0..3.
int slotFor(int filterType, int inputFormat) noexcept;

// Order (1..3) of the table in a slot.
int orderOfSlot(int slot) noexcept;

const float* table(int band, int slot) noexcept;
} // namespace BuiltInFilters
