#pragma once

#include "design/MagLsDesign.h"
#include "engine/Ambisonics.h"

#include <array>
#include <string>
#include <vector>

// The built-in decoder tables: 5 sample-rate bands x 13 slots, each table 2 ears
// x C ACN channels x 512 taps of float, ear-major, then channel, then tap. Slots
// 0..8 (orders 1..3, C = 16) make the 45 tables stored as float; slots 9..12 are
// the Stellhorn sets of orders 4..7 (C = (order + 1)^2), stored compactly.
//
// Threads: functions of the single-threaded design tool; the slot definitions
// are constant.
namespace FilterTables
{
constexpr int numBands = 5;
constexpr int numSlots = 13;
constexpr int numEmbeddedSlots = 9; // the float tables of orders 1..3
constexpr int firstHighOrderSlot = numEmbeddedSlots;
constexpr int numTables = numBands * numEmbeddedSlots;
constexpr int numEars = 2;
constexpr int numChannels = Ambisonics::tableChannels;
constexpr int tableLength = 512;
constexpr int tableSize = numEars * numChannels * tableLength;

// ACN channels per ear in the table of a set of `order`: 16 up to third order
// (channels above the order zero), (order + 1)^2 above.
constexpr int getTableChannels(int order) noexcept
{
    return order <= Ambisonics::tableOrder ? numChannels : Ambisonics::channelsForOrder(order);
}

// Rates the bands' tables are made for (bands 1..5 of the plug-in).
constexpr std::array<double, numBands> bandRates{ 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };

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
    bool refineBandLevels = false;           // refine the design towards the head's band levels (BandLevelRefinement)
};

// The thirteen slots, index = slot.
const std::array<SlotDefinition, numSlots>& getSlots();

inline int getTableIndex(int band, int slot) noexcept
{
    return band * numEmbeddedSlots + slot; // slots 0..8, the float file
}

struct SlotTables
{
    std::array<std::vector<float>, numBands> tables; // 2 x getTableChannels(order) x tableLength floats each
    std::array<int, numBands> fadeLengths{};
};

// Designs one slot at the measurement's rate and makes its five band tables:
// delays the set so the W peak lands on its tap (fixedPeakTaps, or peakTapAt48k
// scaled to the rate), converts the rate (soxr) and fits each filter to the
// band's length with a half-Hann fade at its end (SupportFit).
SlotTables buildSlot(const MagLsDesigner& designer, const SlotDefinition& slot);

// Checks a table against the fixed shape of its slot; returns the problems found.
std::vector<std::string> validateTable(const float* table, const SlotDefinition& slot, int band);

// Length of a table of `channels` per ear: the largest (last non-zero tap + 1)
// over ears and channels.
int measureLength(const float* table, int channels = numChannels);

// Main peak of a table: the tap of the largest |value| of channel 0 (W) over both ears.
int findPeakTap(const float* table, int channels = numChannels);
} // namespace FilterTables
