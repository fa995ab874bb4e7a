/*
 * Picks decoder tables by rate band and slot, and unpacks the compressed high-order ones on
 * demand. A caller maps its rate with bandForRate() and its filter choice with slotFor(), then
 * lookup() returns either embedded floats or decoded ones. prepareHighOrders() publishes a decoded
 * band through an atomic pointer that lookup() reads; until then lookup() falls back to a
 * third-order table.
 */
#include "engine/BuiltInFilters.h"

#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Symbols of the embedded table files (engine/BuiltInFilterData.S).
extern "C" const float sferavoxBuiltInTables[];
extern "C" const char sferavoxBuiltInTablesEnd[];
extern "C" const unsigned char sferavoxBuiltInHighOrders[];
extern "C" const unsigned char sferavoxBuiltInHighOrdersEnd[];

namespace BuiltInFilters
{
namespace
{
constexpr int firstHighOrder = Ambisonics::tableOrder + 1;
constexpr unsigned char highOrderMagic[4] = { 'S', 'V', 'Z', '1' };
// Magic and band count (8 bytes), then a 32-bit offset and compressed size per band: 48 bytes for
// five bands.
constexpr size_t headerSize = 8 + 8 * (size_t) numBands;

// Assembles the value low byte first, so neither alignment nor the host's byte order matters.
std::uint32_t readUint32(const unsigned char* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

// Bytes of one band's inflated data: per filter a float32 scale and 512 int16 taps.
constexpr size_t rawBandSize = highOrderBandSize / DecoderFilters::tableLength * (4 + 2 * (size_t) DecoderFilters::tableLength);

// The decoded bands, shared by the process. `ready` is set once, after the
// storage is written, and read by the audio thread without a lock.
struct HighOrderBand
{
    std::mutex preparing;
    std::unique_ptr<float[]> storage;
    std::atomic<const float*> ready{ nullptr };
};

// The index is not checked here, so callers clamp the band first.
HighOrderBand& highOrderBand(int band)
{
    static HighOrderBand bands[numBands];
    return bands[band];
}

int clampBand(int band) noexcept
{
    return band < 0 ? 0 : band >= numBands ? numBands - 1 : band;
}
} // namespace

int bandForRate(int r) noexcept
{
    return r < 46000 ? 0 : r < 68000 ? 1 : r < 92000 ? 2 : r < 144000 ? 3 : 4;
}

int rateOfBand(int band) noexcept
{
    constexpr int rates[numBands] = { 44100, 48000, 88200, 96000, 192000 };
    return rates[clampBand(band)];
}

int slotFor(int filterType, int inputFormat) noexcept
{
    const int order = (inputFormat >= 0 && inputFormat < Ambisonics::maxOrder) ? inputFormat + 1 : 1;
    // Families without high-order tables stop at third order: input format 4 is order 5, which
    // gives Youtube 360 slot 1 + 3 - 1 = 3, but Stellhorn slot 9 + 5 - 4 = 10.
    const int familyOrder = order < Ambisonics::tableOrder ? order : Ambisonics::tableOrder;
    switch (filterType)
    {
        case StartupSet:
            return startupSlot;
        case Youtube360:
            return youtubeFirstOrder + familyOrder - 1;
        case Stellhorn:
            return order <= Ambisonics::tableOrder ? stellhornFirstOrder + order - 1 : stellhornFourthOrder + order - firstHighOrder;
        case Facebook360:
            return order >= Ambisonics::tableOrder ? facebookThirdOrder : facebookSecondOrder;
        default:
            return -1;
    }
}

int orderOfSlot(int slot) noexcept
{
    // With the high slots handled first, the default below covers the startup set and the
    // third-order tables.
    if (isHighOrderSlot(slot))
        return firstHighOrder + slot - stellhornFourthOrder;
    switch (slot)
    {
        case youtubeFirstOrder:
        case stellhornFirstOrder:
            return 1;
        case youtubeFirstOrder + 1:
        case stellhornFirstOrder + 1:
        case facebookSecondOrder:
            return 2;
        default:
            return 3;
    }
}

int channelsOfSlot(int slot) noexcept
{
    return isHighOrderSlot(slot) ? Ambisonics::channelsForOrder(orderOfSlot(slot)) : Ambisonics::tableChannels;
}

bool isHighOrderSlot(int slot) noexcept
{
    return slot >= stellhornFourthOrder && slot < slotsPerBand;
}

// Sums the sizes of the lower high orders: order 6 starts after 25600 + 36864 = 62464 floats.
size_t highOrderOffset(int order) noexcept
{
    size_t offset = 0;
    for (int o = firstHighOrder; o < order && o <= Ambisonics::maxOrder; ++o)
        offset += (size_t) highOrderTableSize(o);
    return offset;
}

Table lookup(int band, int slot) noexcept
{
    band = clampBand(band);
    if (slot < 0 || slot >= slotsPerBand)
        slot = startupSlot;
    if (isHighOrderSlot(slot))
    {
        // The acquire pairs with the release store in prepareHighOrders(), so a non-null pointer
        // guarantees that the samples behind it are visible too.
        if (const float* decoded = highOrderBand(band).ready.load(std::memory_order_acquire))
            return { decoded + highOrderOffset(orderOfSlot(slot)), channelsOfSlot(slot), slot };
        slot = stellhornFirstOrder + Ambisonics::tableOrder - 1;
    }
    // Tables lie band after band: band 2, slot 4 is table 2 * 9 + 4 = 22. The returned slot tells
    // the caller whether the fallback was taken.
    return { sferavoxBuiltInTables + (size_t) (band * tablesPerBand + slot) * DecoderFilters::tableSize, Ambisonics::tableChannels,
             slot };
}

const float* table(int band, int slot) noexcept
{
    // Always a 16-channel table: a high slot's taps would need their channel count.
    return lookup(band, isHighOrderSlot(slot) ? stellhornFirstOrder + Ambisonics::tableOrder - 1 : slot).taps;
}

bool areHighOrdersReady(int band) noexcept
{
    return highOrderBand(clampBand(band)).ready.load(std::memory_order_acquire) != nullptr;
}

bool prepareHighOrders(int band)
{
    auto& entry = highOrderBand(clampBand(band));
    if (entry.ready.load(std::memory_order_acquire) != nullptr)
        return true;
    const std::lock_guard<std::mutex> lock(entry.preparing);
    // Another thread may have finished the band while this one waited for the lock.
    if (entry.ready.load(std::memory_order_acquire) != nullptr)
        return true;

    // Decoding goes into a local buffer, so a failure frees it and leaves the band unpublished for
    // a later attempt.
    std::unique_ptr<float[]> storage(new (std::nothrow) float[highOrderBandSize]);
    if (storage == nullptr)
        return false;
    const auto size = (size_t) (sferavoxBuiltInHighOrdersEnd - sferavoxBuiltInHighOrders);
    if (! unpackHighOrders(sferavoxBuiltInHighOrders, size, clampBand(band), storage.get()))
        return false;
    // Ownership moves before the pointer is published. The early returns above keep a published
    // buffer from being replaced while readers hold its address.
    entry.storage = std::move(storage);
    entry.ready.store(entry.storage.get(), std::memory_order_release);
    return true;
}

bool unpackHighOrders(const unsigned char* data, size_t size, int band, float* out)
{
    if (data == nullptr || size < headerSize || band < 0 || band >= numBands || std::memcmp(data, highOrderMagic, 4) != 0 ||
        readUint32(data + 4) != (std::uint32_t) numBands)
        return false;
    const size_t offset = readUint32(data + 8 + 8 * (size_t) band);
    const size_t compressed = readUint32(data + 12 + 8 * (size_t) band);
    // Testing the offset against the size first keeps the subtraction from wrapping around.
    if (offset < headerSize || offset > size || compressed > size - offset)
        return false;

    std::vector<unsigned char> raw;
    try
    {
        raw.resize(rawBandSize + 1); // one byte more than expected, so an overlong stream shows
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    // Holds the buffer's capacity going in and the bytes written coming out; a short stream fails
    // the comparison with the exact size.
    uLongf inflated = (uLongf) raw.size();
    if (uncompress(raw.data(), &inflated, data + offset, (uLong) compressed) != Z_OK || inflated != (uLongf) rawBandSize)
        return false;

    const unsigned char* p = raw.data();
    const size_t numFilters = highOrderBandSize / DecoderFilters::tableLength;
    for (size_t f = 0; f < numFilters; ++f)
    {
        const std::uint32_t bits = readUint32(p);
        float scale = 0.0f;
        std::memcpy(&scale, &bits, 4);
        p += 4;
        // A scale of zero is accepted and gives an all-zero filter.
        if (! std::isfinite(scale) || scale < 0.0f)
            return false;
        float* filter = out + f * (size_t) DecoderFilters::tableLength;
        for (int n = 0; n < DecoderFilters::tableLength; ++n, p += 2)
        {
            // Low byte first, then reinterpreted as signed: bytes FF FF become 65535, then -1,
            // which yields -scale.
            const auto value = (std::int16_t)(std::uint16_t)(p[0] | (p[1] << 8));
            filter[n] = scale * (float) value;
        }
    }
    return true;
}
} // namespace BuiltInFilters

// Band 0 is the 44100 Hz band, whatever rate the engine runs at.
const float* getStartupFilterTable()
{
    return BuiltInFilters::table(0, BuiltInFilters::startupSlot);
}
