#pragma once

#include "engine/Ambisonics.h"
#include "design/MagLsDesign.h"

#include <array>
#include <string>
#include <vector>

// The 45 built-in decoder tables: 5 sample-rate bands x 9 slots, each table
// 2 ears x 16 ACN channels x 512 taps of float, ear-major, then channel, then tap.
//
// Threads: functions of the single-threaded design tool; the slot definitions
// are constant.
namespace FilterTables
{
constexpr int numBands = 5;
constexpr int numSlots = 9;
constexpr int numTables = numBands * numSlots;
constexpr int numEars = 2;
constexpr int numChannels = Ambisonics::tableChannels;
constexpr int tableLength = 512;
constexpr int tableSize = numEars * numChannels * tableLength;

// Rates the bands' tables are made for (bands 1..5 of the plug-in).
constexpr std::array<double, numBands> bandRates { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };

enum class Family
{
    startupSet,
    youtube360,
    stellhorn,
    facebook360
};

struct SlotDefinition
{
    Family family;
    const char* name;                        // as in the report
    std::array<int, numBands> lengths;       // last non-zero tap + 1, per band
    DesignSettings design;                   // order, symmetry and corrections
    double peakTapAt48k;                     // where the W filter's main peak is placed (48 kHz taps); first guess if fixed
    std::array<int, numBands> fixedPeakTaps; // W peak per band that the set must keep (+-2 taps), or all 0
};

// The nine slots, index = slot.
const std::array<SlotDefinition, numSlots>& getSlots();

inline int getTableIndex(int band, int slot) noexcept
{
    return band * numSlots + slot;
}

struct SlotTables
{
    std::array<std::vector<float>, numBands> tables; // tableSize floats each
    std::array<int, numBands> fadeLengths {};
};

// Designs one slot at the measurement's rate and makes its five band tables:
// delays the set so the W peak lands on its tap (fixedPeakTaps, or peakTapAt48k
// scaled to the rate), converts the rate (soxr) and fits each filter to the
// band's length with a half-Hann fade at its end (SupportFit).
SlotTables buildSlot(const MagLsDesigner& designer, const SlotDefinition& slot);

// Checks a table against the fixed shape of its slot; returns the problems found.
std::vector<std::string> validateTable(const float* table, const SlotDefinition& slot, int band);

// Length of a table: the largest (last non-zero tap + 1) over ears and channels.
int measureLength(const float* table);

// Main peak of a table: the tap of the largest |value| of channel 0 (W) over both ears.
int findPeakTap(const float* table);
} // namespace FilterTables
