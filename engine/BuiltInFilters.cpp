/*
 * Turns a sample rate, filter type and input format into a pointer into one embedded float array.
 * A caller gets a band and a slot from the selectors, then passes both to table(), which only
 * computes an address. Nothing is copied or allocated.
 */
#include "engine/BuiltInFilters.h"

#include <cstddef>

// Symbols of the embedded table file (engine/BuiltInFilterData.S).
extern "C" const float sferavoxBuiltInTables[];
extern "C" const char sferavoxBuiltInTablesEnd[];

namespace BuiltInFilters
{
int bandForRate(int r) noexcept
{
    // A limit belongs to the band above it: 46000 gives 1. Zero and negative rates give 0.
    return r < 46000 ? 0 : r < 68000 ? 1 : r < 92000 ? 2 : r < 144000 ? 3 : 4;
}

int rateOfBand(int band) noexcept
{
    constexpr int rates[numBands] = { 44100, 48000, 88200, 96000, 192000 };
    return rates[band < 0 ? 0 : band >= numBands ? numBands - 1 : band];
}

int slotFor(int filterType, int inputFormat) noexcept
{
    const int orderIndex = (inputFormat == 1 || inputFormat == 2) ? inputFormat : 0;
    switch (filterType)
    {
        case StartupSet:
            return startupSlot;
        case Youtube360:
            return youtubeFirstOrder + orderIndex;
        case Stellhorn:
            return stellhornFirstOrder + orderIndex;
        case Facebook360:
            return inputFormat == 2 ? facebookThirdOrder : facebookSecondOrder;
        default:
            return -1;
    }
}

int orderOfSlot(int slot) noexcept
{
    switch (slot)
    {
        case youtubeFirstOrder:
        case stellhornFirstOrder:
            return 1;
        case youtubeFirstOrder + 1:
        case stellhornFirstOrder + 1:
        case facebookSecondOrder:
            return 2;
        // Slots 3, 6 and 8, but also the startup slot and any unknown value.
        default:
            return 3;
    }
}

const float* table(int band, int slot) noexcept
{
    // Neither index is checked, so a -1 from slotFor must be caught before this. Band 1, slot 4 is
    // table 13, starting at float 212992.
    return sferavoxBuiltInTables + (size_t) (band * tablesPerBand + slot) * DecoderFilters::tableSize;
}
} // namespace BuiltInFilters

const float* getStartupFilterTable()
{
    return BuiltInFilters::table(0, BuiltInFilters::startupSlot);
}
