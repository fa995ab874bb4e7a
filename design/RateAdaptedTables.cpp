/*
 * Chooses a band for a sample rate and serves its filter tables either straight from the built-in
 * data or from resampled copies. Preparation first falls back to the built-in tables, then
 * converts into its own storage, and raises a flag only once a whole group of tables is done.
 * Lookups follow those flags, so a failed conversion is never served. The lower orders and the
 * high orders have separate buffers and flags, which lets the high orders fail alone.
 */
#include "design/RateAdaptedTables.h"

#include "design/Resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
constexpr int filtersPerTable = DecoderFilters::numEars * Ambisonics::tableChannels;
constexpr size_t storedTableSize = (size_t) filtersPerTable * RateAdaptedTables::maxLength;
// Relies on the slots of this family following each other by order, so that third order lies two
// after first order.
constexpr int stellhornThirdOrder = BuiltInFilters::stellhornFirstOrder + Ambisonics::tableOrder - 1;

// Filters of the high-order tables of a band, and where the table of a slot
// starts among them (in filters).
constexpr size_t highOrderFilters = BuiltInFilters::highOrderBandSize / DecoderFilters::tableLength;
// Counting in filters rather than floats keeps the position valid for any filter length; the
// caller multiplies by the current length.
size_t firstFilterOf(int slot) noexcept
{
    return BuiltInFilters::highOrderOffset(BuiltInFilters::orderOfSlot(slot)) / DecoderFilters::tableLength;
}
} // namespace

bool RateAdaptedTables::isBandRate(int sampleRate) noexcept
{
    for (const int rate : { 44100, 48000, 88200, 96000, 192000 })
        if (sampleRate == rate)
            return true;
    return false;
}

int RateAdaptedTables::nearestBand(int sampleRate) noexcept
{
    if (sampleRate <= 0)
        return 0;
    int best = 0;
    double bestDistance = 1e300;
    for (int b = 0; b < BuiltInFilters::numBands; ++b)
    {
        // The logarithm makes distance depend on the ratio alone. For 176400 Hz, 192000 is about
        // 0.085 away and 88200 about 0.693, so the 192000 band wins.
        const double distance = std::abs(std::log((double) sampleRate / BuiltInFilters::rateOfBand(b)));
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = b;
        }
    }
    return best;
}

bool RateAdaptedTables::prepare(int sampleRate, int highestOrder)
{
    // Clearing the flags first means that each early return below leaves get() on the built-in
    // tables of the new band.
    resampled = false;
    highOrdersResampled = false;
    length = DecoderFilters::tableLength;
    const bool wantsHighOrders = highestOrder > Ambisonics::tableOrder;
    band = isBandRate(sampleRate) ? BuiltInFilters::bandForRate(sampleRate) : nearestBand(sampleRate);

    // The shared decoded tables; without them the high slots play third order.
    const bool highOrdersReady = wantsHighOrders && BuiltInFilters::prepareHighOrders(band);
    if (isBandRate(sampleRate) || ! isSupportedRate(sampleRate))
        return ! wantsHighOrders || highOrdersReady;

    if (storage == nullptr)
    {
        // Allocated at the largest length, so later calls for other rates reuse the buffer without
        // allocating again.
        storage.reset(new (std::nothrow) float[storedTableSize * BuiltInFilters::tablesPerBand]);
        if (storage == nullptr)
            return false;
    }
    if (highOrdersReady && highOrderStorage == nullptr)
        highOrderStorage.reset(new (std::nothrow) float[highOrderFilters * (size_t) maxLength]);

    // Every filter of a table keeps the same length, so the time and level
    // differences between ears and channels survive the conversion.
    const double bandRate = BuiltInFilters::rateOfBand(band);
    // Rounds up to whole taps, then to whole partitions, and never goes below the built-in length.
    // At 8000 Hz the 44100 band shrinks to under a fifth, so the clamp restores tableLength and
    // the converter zeroes the unused tail.
    const int converted = (int) std::ceil(DecoderFilters::tableLength * (double) sampleRate / bandRate);
    const int padded = ((converted + DecoderFilters::partitionSize - 1) / DecoderFilters::partitionSize) * DecoderFilters::partitionSize;
    const int newLength = std::clamp(padded, (int) DecoderFilters::tableLength, (int) maxLength);
    auto convert = [&](const float* source, float* target, size_t numFilters)
    {
        for (size_t f = 0; f < numFilters; ++f)
            if (! Resample::resampleResponse(source + f * DecoderFilters::tableLength, DecoderFilters::tableLength, bandRate,
                                             target + f * (size_t) newLength, newLength, sampleRate))
                return false;
        return true;
    };
    for (int slot = 0; slot < BuiltInFilters::tablesPerBand; ++slot)
        if (! convert(BuiltInFilters::table(band, slot), storage.get() + (size_t) slot * storedTableSize, (size_t) filtersPerTable))
            return false;
    // Published only after all the lower tables converted; until here a failure still leaves the
    // built-in tables and their length in force.
    length = newLength;
    resampled = true;

    if (! wantsHighOrders)
        return true;
    if (! highOrdersReady || highOrderStorage == nullptr)
        return false;
    // The fourth-order table starts the decoded block, so one pass from here converts orders 4 to
    // 7, 2 x (25 + 36 + 49 + 64) = 348 filters.
    const float* decoded = BuiltInFilters::lookup(band, BuiltInFilters::stellhornFourthOrder).taps;
    if (! convert(decoded, highOrderStorage.get(), highOrderFilters))
        return false;
    highOrdersResampled = true;
    return true;
}

RateAdaptedTables::Table RateAdaptedTables::get(int slot) const noexcept
{
    if (slot < 0 || slot >= BuiltInFilters::slotsPerBand)
        return {};
    if (! resampled)
    {
        const auto table = BuiltInFilters::lookup(band, slot);
        return { table.taps, DecoderFilters::tableLength, table.channels };
    }
    if (BuiltInFilters::isHighOrderSlot(slot))
    {
        // Redirects to the resampled third-order table and falls through to the last return, which
        // reports that table's channel count.
        if (! highOrdersResampled)
            slot = stellhornThirdOrder;
        else
            return { highOrderStorage.get() + firstFilterOf(slot) * (size_t) length, length, BuiltInFilters::channelsOfSlot(slot) };
    }
    // Tables start at a fixed stride sized for maxLength, while the filters inside one are packed
    // at the current length. The high-order buffer is packed throughout.
    return { storage.get() + (size_t) slot * storedTableSize, length, Ambisonics::tableChannels };
}
