#pragma once

#include "engine/DecoderFilters.h"

#include <cstddef>

// The built-in decoder tables and the rules that pick one: five sample-rate
// bands, thirteen slots per band.
//
// Slots 0..8 (orders 1..3) are the 45 float tables of resources/filters/
// builtin-tables.f32, embedded as they are: DecoderFilters::tableSize floats,
// ear-major, then 16 ACN channels, then 512 taps. Constant data: any thread may
// read them at any time.
//
// Slots 9..12 are the Stellhorn tables of orders 4..7, 2 x (order + 1)^2 x 512
// floats in the same layout. They are embedded compactly (resources/filters/
// builtin-high-orders.z16: 16-bit samples with a scale per filter, deflated) and
// decoded per band on first demand into storage shared by every instance in the
// process, which then stays until the process ends.
//
// Threads: prepareHighOrders() allocates and decodes, so it belongs on a loader
// or preparing thread, never the audio thread; it may run on several threads at
// once (a band is decoded once, the others wait for it). Everything else is
// wait-free and never allocates: lookup(), table() and areHighOrdersReady() may
// run on the audio thread. Before a band's high orders are ready, lookup() of a
// high slot gives the band's Stellhorn third-order table instead and says so;
// it never decodes or blocks. table() stays with the 16-channel tables.
namespace BuiltInFilters
{
constexpr int numBands = 5;
constexpr int tablesPerBand = 9; // the embedded float tables of orders 1..3
constexpr int numTables = numBands * tablesPerBand;
constexpr int numHighOrderSlots = 4;
constexpr int slotsPerBand = tablesPerBand + numHighOrderSlots;

// Position of a table within its band.
enum Slot : int
{
    startupSlot = 0,
    youtubeFirstOrder = 1, // then second and third order
    stellhornFirstOrder = 4,
    facebookSecondOrder = 7, // used for first- and second-order input
    facebookThirdOrder = 8,
    stellhornFourthOrder = 9 // then fifth, sixth and seventh order
};

// Band 0..4 for a sample rate in Hz: below 46000, below 68000, below 92000,
// below 144000, and the rest.
int bandForRate(int sampleRateHz) noexcept;

// The rate a band's tables are made for: 44100, 48000, 88200, 96000 or 192000.
int rateOfBand(int band) noexcept;

// The slot for a filter type (a DecoderFilterType) and an input format (0..6
// for ambiX orders 1..7; anything else counts as first order); -1 for a filter
// type outside 0..3. Stellhorn has a table of every order; Youtube 360 plays its
// third-order table above third order, Facebook 360 its second-order table for
// first- and second-order input and its third-order table above, the startup
// set its one third-order table.
int slotFor(int filterType, int inputFormat) noexcept;

// Order (1..7) of the table in a slot (3 for a slot out of range).
int orderOfSlot(int slot) noexcept;

// ACN channels per ear in the layout of a slot's table: 16 for slots 0..8
// (channels above the order are zero), (order + 1)^2 for the high orders.
int channelsOfSlot(int slot) noexcept;

bool isHighOrderSlot(int slot) noexcept;

struct Table
{
    const float* taps = nullptr; // ear-major, then `channels` ACN channels, then 512 taps
    int channels = Ambisonics::tableChannels;
    int slot = -1; // the slot the taps belong to: the one asked for, or the third-order fallback
};

// The table of a slot that plays now: for a high slot whose band is not ready,
// the band's Stellhorn third-order table (slot 6, 16 channels). Out-of-range
// bands are clamped; an out-of-range slot gives the startup slot.
Table lookup(int band, int slot) noexcept;

// A table of the 16-channel layout: slots 0..8 as lookup() gives them; for a
// high slot always the band's Stellhorn third-order table, ready or not (the
// high orders come only through lookup(), with their channel count).
const float* table(int band, int slot) noexcept;

// Decodes the band's tables of orders 4..7 unless that is done; true once they
// are ready (false if memory or the embedded data failed; a later call tries
// again). Not on the audio thread.
bool prepareHighOrders(int band);
bool areHighOrdersReady(int band) noexcept;

// Floats of one band's decoded high-order tables (orders 4..7 one after the
// other), and where the table of `order` starts among them.
constexpr int highOrderTableSize(int order) noexcept
{
    return DecoderFilters::numEars * Ambisonics::channelsForOrder(order) * DecoderFilters::tableLength;
}
constexpr size_t highOrderBandSize = (size_t) highOrderTableSize(4) + highOrderTableSize(5) + highOrderTableSize(6) + highOrderTableSize(7);
size_t highOrderOffset(int order) noexcept;

// The compact form, shared with the table designer: decodes band `band` of the
// file `data` (size bytes) into out[0 .. highOrderBandSize). False, and out
// untouched or partly written, for a file that is not a well-formed one (wrong
// magic, sizes, truncated or damaged stream, scales not finite). Allocates a
// work buffer; not on the audio thread.
bool unpackHighOrders(const unsigned char* data, size_t size, int band, float* out);
} // namespace BuiltInFilters
