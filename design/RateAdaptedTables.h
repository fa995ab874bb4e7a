#pragma once

#include "engine/BuiltInFilters.h"
#include "engine/DecoderFilters.h"

#include <memory>

// The built-in tables of one band, made fit for one sample rate: the nine of
// orders 1..3 and, when asked for, the Stellhorn tables of orders 4..7. At a
// band's own rate (44.1, 48, 88.2, 96 or 192 kHz) they are the built-in tables
// as they are (the high orders decoded once per process, BuiltInFilters::
// prepareHighOrders). At any other rate from 8 to 384 kHz (176.4 kHz among them) they
// are the tables of the nearest band (by rate ratio), resampled to the rate with
// the band-limited converter the filter design uses, so that time and level
// differences stay those of the head; the length grows or shrinks with the ratio
// and is padded to whole partitions (512 or 1024 taps). Outside that range the
// nearest band's tables play as they stand and the rate counts as unsupported.
//
// Threads: prepare() runs on a preparing thread (it allocates and resamples) and
// never while another thread reads the tables; get() and the queries may then be
// called from any thread, the audio thread included (the storage stays put until
// the next prepare).
class RateAdaptedTables
{
public:
    static constexpr int lowestRate = 8000;
    static constexpr int highestRate = 384000;
    static constexpr int maxLength = DecoderFilters::maxStagedLength;

    struct Table
    {
        const float* taps = nullptr; // ear-major, then ACN channel, then `length` taps
        int length = DecoderFilters::tableLength;
        int channels = Ambisonics::tableChannels; // ACN channels per ear, (order + 1)^2
    };

    static bool isSupportedRate(int sampleRate) noexcept { return sampleRate >= lowestRate && sampleRate <= highestRate; }
    // Whether `sampleRate` plays a band's tables unchanged.
    static bool isBandRate(int sampleRate) noexcept;
    // The band whose tables serve `sampleRate`: the one of nearest rate ratio.
    static int nearestBand(int sampleRate) noexcept;

    // Makes the tables for `sampleRate`, the high-order ones too when
    // highestOrder (the highest order the caller will play) is above 3. If memory
    // or the converter fails, the nearest band's tables play as they stand and
    // false is returned; if only the high orders fail, their slots play the
    // Stellhorn third-order table and false is returned.
    bool prepare(int sampleRate, int highestOrder = Ambisonics::maxOrder);

    // The table of a slot (0..BuiltInFilters::slotsPerBand - 1): for a high
    // slot whose tables were not made, the Stellhorn third-order table (16
    // channels); `channels` always tells the layout of what is returned.
    Table get(int slot) const noexcept;
    int getBand() const noexcept { return band; }
    bool isResampled() const noexcept { return resampled; }

private:
    int band = BuiltInFilters::bandForRate(48000);
    bool resampled = false;
    bool highOrdersResampled = false;
    int length = DecoderFilters::tableLength;
    std::unique_ptr<float[]> storage;          // nine tables of 2 x 16 x maxLength floats, once needed
    std::unique_ptr<float[]> highOrderStorage; // orders 4..7: 2 x (25 + 36 + 49 + 64) x maxLength floats, once needed
};
