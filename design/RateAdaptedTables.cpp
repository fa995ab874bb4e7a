#include "design/RateAdaptedTables.h"

#include "design/Resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
constexpr int filtersPerTable = DecoderFilters::numEars * Ambisonics::tableChannels;
constexpr size_t storedTableSize = (size_t) filtersPerTable * RateAdaptedTables::maxLength;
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
        const double distance = std::abs(std::log((double) sampleRate / BuiltInFilters::rateOfBand(b)));
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = b;
        }
    }
    return best;
}

bool RateAdaptedTables::prepare(int sampleRate)
{
    resampled = false;
    length = DecoderFilters::tableLength;
    if (isBandRate(sampleRate))
    {
        band = BuiltInFilters::bandForRate(sampleRate);
        return true;
    }
    band = nearestBand(sampleRate);
    if (! isSupportedRate(sampleRate))
        return true;

    if (storage == nullptr)
    {
        storage.reset(new (std::nothrow) float[storedTableSize * BuiltInFilters::tablesPerBand]);
        if (storage == nullptr)
            return false;
    }

    // Every filter of a table keeps the same length, so the time and level
    // differences between ears and channels survive the conversion.
    const double bandRate = BuiltInFilters::rateOfBand(band);
    const int converted = (int) std::ceil(DecoderFilters::tableLength * (double) sampleRate / bandRate);
    const int padded = ((converted + DecoderFilters::partitionSize - 1) / DecoderFilters::partitionSize) * DecoderFilters::partitionSize;
    const int newLength = std::clamp(padded, (int) DecoderFilters::tableLength, (int) maxLength);
    for (int slot = 0; slot < BuiltInFilters::tablesPerBand; ++slot)
    {
        const float* source = BuiltInFilters::table(band, slot);
        float* target = storage.get() + (size_t) slot * storedTableSize;
        for (int f = 0; f < filtersPerTable; ++f)
        {
            if (! Resample::resampleResponse(source + (size_t) f * DecoderFilters::tableLength, DecoderFilters::tableLength, bandRate,
                                             target + (size_t) f * (size_t) newLength, newLength, sampleRate))
                return false;
        }
    }
    length = newLength;
    resampled = true;
    return true;
}

RateAdaptedTables::Table RateAdaptedTables::get(int slot) const noexcept
{
    if (slot < 0 || slot >= BuiltInFilters::tablesPerBand)
        return {};
    if (! resampled)
        return { BuiltInFilters::table(band, slot), DecoderFilters::tableLength };
    return { storage.get() + (size_t) slot * storedTableSize, length };
}
