#include "engine/Ambisonics.h"
#include "engine/BuiltInFilters.h"
#include "tests/support/EngineTestUtils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int taps = DecoderFilters::tableLength;
constexpr int channels = Ambisonics::tableChannels;

const float* filterOf(const float* table, int ear, int channel, int tableChannels = channels)
{
    return table + (ear * tableChannels + channel) * taps;
}

// Scans backwards and compares with exact zero, so even a tiny tail value counts. An all-zero
// filter gives -1, which makes index + 1 a valid length of 0.
int lastNonZero(const float* filter)
{
    for (int i = taps - 1; i >= 0; --i)
        if (filter[i] != 0.0f)
            return i;
    return -1;
}

// Compares magnitudes, so a negative peak counts too. The strict comparison keeps the earliest of
// equal peaks, and an all-zero filter gives 0.
int peakIndex(const float* filter)
{
    int best = 0;
    for (int i = 1; i < taps; ++i)
        if (std::abs(filter[i]) > std::abs(filter[best]))
            best = i;
    return best;
}

struct TableCase
{
    const char* name;
    int slot;
    // Tap count up to the last non-zero tap, taken as the maximum over both ears and all channels
    // of that band's table.
    int lengths[BuiltInFilters::numBands];
    // True demands that the right filter equals the left one, negated on channels of negative
    // degree. False demands at least one tap that differs in more than sign.
    bool symmetric;
};

const TableCase tableCases[] = {
    { "StartupSet", BuiltInFilters::startupSlot, { 118, 128, 236, 256, 512 }, false },
    { "Youtube360 O1", BuiltInFilters::youtubeFirstOrder, { 245, 256, 487, 512, 512 }, true },
    { "Youtube360 O2", BuiltInFilters::youtubeFirstOrder + 1, { 245, 256, 487, 512, 512 }, true },
    { "Youtube360 O3", BuiltInFilters::youtubeFirstOrder + 2, { 243, 256, 487, 512, 512 }, true },
    { "Stellhorn O1", BuiltInFilters::stellhornFirstOrder, { 236, 256, 471, 509, 512 }, false },
    { "Stellhorn O2", BuiltInFilters::stellhornFirstOrder + 1, { 242, 256, 481, 510, 512 }, false },
    { "Stellhorn O3", BuiltInFilters::stellhornFirstOrder + 2, { 242, 256, 481, 511, 512 }, false },
    { "Facebook360 O2", BuiltInFilters::facebookSecondOrder, { 171, 189, 348, 406, 512 }, true },
    { "Facebook360 O3", BuiltInFilters::facebookThirdOrder, { 166, 185, 340, 370, 512 }, true },
    { "Stellhorn O4", BuiltInFilters::stellhornFourthOrder, { 242, 256, 481, 511, 512 }, false },
    { "Stellhorn O5", BuiltInFilters::stellhornFourthOrder + 1, { 242, 256, 481, 511, 512 }, false },
    { "Stellhorn O6", BuiltInFilters::stellhornFourthOrder + 2, { 242, 256, 481, 511, 512 }, false },
    { "Stellhorn O7", BuiltInFilters::stellhornFourthOrder + 3, { 242, 256, 481, 511, 512 }, false },
};

// A case's table, the high orders decoded first; its channels per ear.
BuiltInFilters::Table tableOf(int band, int slot)
{
    EXPECT_TRUE(BuiltInFilters::prepareHighOrders(band));
    const auto table = BuiltInFilters::lookup(band, slot);
    EXPECT_EQ(table.slot, slot);
    EXPECT_EQ(table.channels, BuiltInFilters::channelsOfSlot(slot));
    return table;
}

bool isStellhorn(int slot)
{
    return (slot >= BuiltInFilters::stellhornFirstOrder && slot < BuiltInFilters::stellhornFirstOrder + 3) ||
           BuiltInFilters::isHighOrderSlot(slot);
}

// The root is truncated to give the order l. Channel 5 has l = 2 and 5 - 6 = -1, so true; channel
// 6 gives 0, so false.
bool hasNegativeDegree(int channel)
{
    // ACN channel l*l + l + m with m < 0.
    const int l = (int) std::sqrt((double) channel);
    return channel - (l * l + l) < 0;
}

struct EarResponses
{
    std::vector<double> left, right;
};

// Both ears' responses to a plane wave from `direction`, encoded at the table's order.
EarResponses decodePlaneWave(const BuiltInFilters::Table& table, int order, const EngineTestUtils::Vec3& direction)
{
    const double length = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
    double harmonics[Sn3dEncoding::maxChannels];
    Sn3dEncoding::encodeVector(order, direction.x / length, direction.y / length, direction.z / length, harmonics);
    const int used = Ambisonics::channelsForOrder(order);
    EarResponses ears{ std::vector<double>(taps, 0.0), std::vector<double>(taps, 0.0) };
    for (int ch = 0; ch < used; ++ch)
        for (int i = 0; i < taps; ++i)
        {
            ears.left[(size_t) i] += harmonics[ch] * filterOf(table.taps, 0, ch, table.channels)[i];
            ears.right[(size_t) i] += harmonics[ch] * filterOf(table.taps, 1, ch, table.channels)[i];
        }
    return ears;
}

// Fourier transform of a response at one frequency.
std::complex<double> spectrumAt(const std::vector<double>& response, double hz, double rate)
{
    // Turns the phasor by a fixed angle per tap, which allows any frequency, not just multiples of
    // rate / taps. At 12 kHz and a 48 kHz rate the turn is -90 degrees.
    const auto step = std::polar(1.0, -2.0 * EngineTestUtils::pi * hz / rate);
    std::complex<double> phasor = 1.0, sum = 0.0;
    for (double x : response)
    {
        sum += x * phasor;
        phasor *= step;
    }
    return sum;
}

// Interaural lag in microseconds (positive: the left ear lags): the maximum of
// the ears' cross-correlation restricted to 50 Hz .. 1.5 kHz, on a 1 µs grid
// within +-1 ms. Independent of the rate, so tables of different rates compare.
double interauralLagMicroseconds(const EarResponses& ears, double rate)
{
    std::vector<double> frequencies;
    std::vector<std::complex<double>> cross;
    for (double hz = 50.0; hz <= 1500.0; hz += 25.0)
    {
        frequencies.push_back(hz);
        // Conjugating the right ear leaves the phase of left minus right. If the left ear lags by
        // t, that phase is -2 pi f t, and the positive rotation in the search below cancels it at
        // us = t. Swapping the ears would flip the sign of the lag.
        cross.push_back(spectrumAt(ears.left, hz, rate) * std::conj(spectrumAt(ears.right, hz, rate)));
    }
    // Starts far below any real correlation, so a maximum that is negative is still found.
    double best = -1.0e300, lag = 0.0;
    for (int us = -1000; us <= 1000; ++us)
    {
        double correlation = 0.0;
        for (size_t k = 0; k < cross.size(); ++k)
            correlation += std::real(cross[k] * std::polar(1.0, 2.0 * EngineTestUtils::pi * frequencies[k] * us * 1.0e-6));
        if (correlation > best)
        {
            best = correlation;
            lag = us;
        }
    }
    return lag;
}

// Left-to-right level difference in dB over the octave around `centre`.
double octaveLevelDifferenceDb(const EarResponses& ears, double rate, double centre)
{
    double left = 0.0, right = 0.0;
    // Steps by a constant ratio, which weights the octave evenly on a logarithmic scale. Around
    // 1000 Hz it runs from about 707 to 1414 Hz. Both ears use the same frequencies, so the number
    // of points cancels in the ratio.
    for (double hz = centre / std::sqrt(2.0); hz <= centre * std::sqrt(2.0); hz *= 1.02)
    {
        left += std::norm(spectrumAt(ears.left, hz, rate));
        right += std::norm(spectrumAt(ears.right, hz, rate));
    }
    return 10.0 * std::log10(left / right);
}
} // namespace

// Walks all 65 tables: layout, lengths, channels in use, ear symmetry and peaks.
TEST(BuiltInFilterTables, ShapeOfEveryTable)
{
    const int stellhornPeaks[BuiltInFilters::numBands] = { 89, 96, 177, 193, 160 };

    for (int band = 0; band < BuiltInFilters::numBands; ++band)
    {
        for (const auto& c : tableCases)
        {
            SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band + 1));
            const auto found = tableOf(band, c.slot);
            const float* table = found.taps;
            const int tableChannels = found.channels;
            const int order = BuiltInFilters::orderOfSlot(c.slot);
            const int used = Ambisonics::channelsForOrder(order);
            EXPECT_EQ(tableChannels, order <= Ambisonics::tableOrder ? channels : used);

            int length = 0;
            bool earsDiffer = false;
            for (int ch = 0; ch < tableChannels; ++ch)
            {
                for (int ear = 0; ear < 2; ++ear)
                {
                    const float* f = filterOf(table, ear, ch, tableChannels);
                    const int last = lastNonZero(f);
                    if (ch < used)
                        EXPECT_GE(last, 0) << "channel " << ch << " ear " << ear << " is silent";
                    else
                        EXPECT_EQ(last, -1) << "channel " << ch << " above the order holds taps";
                    length = std::max(length, last + 1);
                    for (int i = 0; i < taps; ++i)
                        ASSERT_TRUE(std::isfinite(f[i]));
                }

                const float* left = filterOf(table, 0, ch, tableChannels);
                const float* right = filterOf(table, 1, ch, tableChannels);
                for (int i = 0; i < taps; ++i)
                {
                    if (c.symmetric)
                    {
                        const float expected = hasNegativeDegree(ch) ? -left[i] : left[i];
                        ASSERT_EQ(right[i], expected) << "channel " << ch << " tap " << i;
                    }
                    earsDiffer = earsDiffer || (ch < used && right[i] != left[i] && right[i] != -left[i]);
                }
            }
            if (BuiltInFilters::isHighOrderSlot(c.slot))
            {
                // The 16-bit form rounds the faded last taps, below 1/65534 of
                // their filter's peak, to zero.
                EXPECT_LE(length, c.lengths[band]);
                EXPECT_GE(length, c.lengths[band] - 8);
            }
            else
                EXPECT_EQ(length, c.lengths[band]);
            if (! c.symmetric)
            {
                EXPECT_TRUE(earsDiffer) << "left and right filters are mirror images";
            }

            if (isStellhorn(c.slot))
            {
                // The main peak of the W filters (either ear) sits at 2.0 ms in bands
                // 1..4 and at 0.83 ms in band 5, whose 512 taps span only 2.67 ms.
                const float* leftW = filterOf(table, 0, 0, tableChannels);
                const float* rightW = filterOf(table, 1, 0, tableChannels);
                const int left = peakIndex(leftW);
                const int right = peakIndex(rightW);
                const int peak = std::abs(leftW[left]) >= std::abs(rightW[right]) ? left : right;
                EXPECT_NEAR(peak, stellhornPeaks[band], 2);
            }
        }
    }
}

// Every band's table gives a plane wave the interaural time and level
// differences that the same slot's 48 kHz table gives: a table whose far-ear
// response does not fit its taps loses them (at 192 kHz, where 512 taps span
// only 2.67 ms, most of all).
TEST(BuiltInFilterTables, EveryBandKeepsTheInterauralCuesOfThe48kTable)
{
    const int referenceBand = 1;
    const double directions[][2] = { { 90.0, 0.0 }, { -90.0, 0.0 }, { 45.0, 0.0 }, { 135.0, 0.0 }, { 60.0, 30.0 } };
    const double octaves[] = { 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0 };

    for (const auto& c : tableCases)
    {
        const int order = BuiltInFilters::orderOfSlot(c.slot);
        for (const auto& angles : directions)
        {
            const auto direction =
                EngineTestUtils::directionFromAngles(angles[0] * EngineTestUtils::pi / 180.0, angles[1] * EngineTestUtils::pi / 180.0);
            const double referenceRate = BuiltInFilters::rateOfBand(referenceBand);
            const auto reference = decodePlaneWave(tableOf(referenceBand, c.slot), order, direction);
            const double referenceLag = interauralLagMicroseconds(reference, referenceRate);

            for (int band = 0; band < BuiltInFilters::numBands; ++band)
            {
                if (band == referenceBand)
                    continue;
                SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band + 1) + ", azimuth " + std::to_string(angles[0]) +
                             ", elevation " + std::to_string(angles[1]));
                const double rate = BuiltInFilters::rateOfBand(band);
                const auto ears = decodePlaneWave(tableOf(band, c.slot), order, direction);
                EXPECT_NEAR(interauralLagMicroseconds(ears, rate), referenceLag, 10.0);
                for (double centre : octaves)
                    EXPECT_NEAR(octaveLevelDifferenceDb(ears, rate, centre), octaveLevelDifferenceDb(reference, referenceRate, centre), 1.0)
                        << "octave at " << centre << " Hz";
            }
        }
    }
}

TEST(BuiltInFilterTables, StartupTableIsTheFirstBandsStartupSet)
{
    // Compares addresses, not taps: a separate copy with equal values would fail.
    EXPECT_EQ(getStartupFilterTable(), BuiltInFilters::table(0, BuiltInFilters::startupSlot));
}

//==============================================================================
// The slot of every family for every input order 1..7 (input formats 0..6).
TEST(BuiltInFilterSlots, EveryFamilyAndOrderFindsItsTable)
{
    struct SlotCase
    {
        int family;
        int slots[Ambisonics::maxOrder]; // for input formats 0..6
    };
    const SlotCase cases[] = {
        { StartupSet, { 0, 0, 0, 0, 0, 0, 0 } },
        { Youtube360, { 1, 2, 3, 3, 3, 3, 3 } },
        { Stellhorn, { 4, 5, 6, 9, 10, 11, 12 } },
        { Facebook360, { 7, 7, 8, 8, 8, 8, 8 } },
    };
    for (const auto& c : cases)
        for (int format = 0; format < Ambisonics::maxOrder; ++format)
        {
            SCOPED_TRACE("family " + std::to_string(c.family) + ", input format " + std::to_string(format));
            const int slot = BuiltInFilters::slotFor(c.family, format);
            EXPECT_EQ(slot, c.slots[format]);
            const int order = BuiltInFilters::orderOfSlot(slot);
            EXPECT_EQ(BuiltInFilters::channelsOfSlot(slot), order <= 3 ? 16 : (order + 1) * (order + 1));
            EXPECT_EQ(BuiltInFilters::isHighOrderSlot(slot), order > 3);
        }
    // Input formats outside 0..6 count as first order; families outside 0..3 have none.
    for (int format : { -1, 7, 64, 1 << 30 })
    {
        EXPECT_EQ(BuiltInFilters::slotFor(Stellhorn, format), BuiltInFilters::stellhornFirstOrder);
        EXPECT_EQ(BuiltInFilters::slotFor(Youtube360, format), BuiltInFilters::youtubeFirstOrder);
    }
    for (int family : { -1, 4, 1000 })
        EXPECT_EQ(BuiltInFilters::slotFor(family, 3), -1);
    for (int slot : { -1, 13, 100 })
        EXPECT_FALSE(BuiltInFilters::isHighOrderSlot(slot));
}

// Until a band is prepared, its high slots play the third-order Stellhorn table
// and say so; the audio thread's lookup never decodes. (Each test runs in a
// process of its own, so nothing was prepared before.)
TEST(BuiltInHighOrderTables, BeforeTheyAreReadyTheThirdOrderTablePlaysAndLookupDecodesNothing)
{
    const int band = 2;
    const int thirdOrder = BuiltInFilters::stellhornFirstOrder + 2;
    if (BuiltInFilters::areHighOrdersReady(band))
        GTEST_SKIP() << "an earlier test in this process prepared the band (ctest runs each test alone)";
    for (int slot = BuiltInFilters::stellhornFourthOrder; slot < BuiltInFilters::slotsPerBand; ++slot)
    {
        const auto table = BuiltInFilters::lookup(band, slot);
        EXPECT_EQ(table.slot, thirdOrder);
        EXPECT_EQ(table.channels, Ambisonics::tableChannels);
        EXPECT_EQ(table.taps, BuiltInFilters::table(band, thirdOrder));
    }
    EXPECT_FALSE(BuiltInFilters::areHighOrdersReady(band));

    ASSERT_TRUE(BuiltInFilters::prepareHighOrders(band));
    EXPECT_TRUE(BuiltInFilters::areHighOrdersReady(band));
    EXPECT_FALSE(BuiltInFilters::areHighOrdersReady(band + 1)) << "one band's tables are decoded, not all";
    const auto seventh = BuiltInFilters::lookup(band, BuiltInFilters::stellhornFourthOrder + 3);
    EXPECT_EQ(seventh.slot, BuiltInFilters::stellhornFourthOrder + 3);
    EXPECT_EQ(seventh.channels, 64);
    // table() keeps to the 16-channel layout: its high slots stay third order.
    EXPECT_EQ(BuiltInFilters::table(band, BuiltInFilters::stellhornFourthOrder + 3), BuiltInFilters::table(band, thirdOrder));
    // The decoded orders lie one after the other.
    for (int order = 4; order < Ambisonics::maxOrder; ++order)
        EXPECT_EQ(BuiltInFilters::lookup(band, BuiltInFilters::stellhornFourthOrder + order - 3).taps,
                  BuiltInFilters::lookup(band, BuiltInFilters::stellhornFourthOrder + order - 4).taps +
                      BuiltInFilters::highOrderTableSize(order));
}

// Instances preparing at once share one decoded copy; a reader on another
// thread sees either the third-order table or the whole high-order one, never
// a half-written table (each filter's peak is where the finished table has it).
TEST(BuiltInHighOrderTables, ConcurrentPreparesDecodeOnceAndReadersSeeWholeTables)
{
    const int band = 4;
    const int slot = BuiltInFilters::stellhornFourthOrder + 1;
    std::atomic<bool> stop{ false };
    std::atomic<int> mismatches{ 0 }, highSeen{ 0 };
    std::thread reader(
        [&]
        {
            while (! stop.load())
            {
                const auto table = BuiltInFilters::lookup(band, slot);
                if (table.slot == slot)
                {
                    ++highSeen;
                    // W of the left ear is never all zero in a finished table.
                    bool any = false;
                    for (int i = 0; i < taps; ++i)
                        any = any || table.taps[i] != 0.0f;
                    if (! any || table.channels != 36)
                        ++mismatches;
                }
                else if (table.channels != Ambisonics::tableChannels)
                    ++mismatches;
            }
        });
    std::vector<std::thread> preparers;
    std::vector<const float*> seen(6, nullptr);
    for (int t = 0; t < 6; ++t)
        preparers.emplace_back(
            [&, t]
            {
                EXPECT_TRUE(BuiltInFilters::prepareHighOrders(band));
                seen[(size_t) t] = BuiltInFilters::lookup(band, slot).taps;
            });
    for (auto& t : preparers)
        t.join();
    while (highSeen.load() == 0)
        std::this_thread::yield();
    stop = true;
    reader.join();
    for (const float* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(mismatches.load(), 0);
}

// The compact form as a crafted or damaged file: each is refused, nothing
// crashes. The embedded file is read through the same function.
TEST(BuiltInHighOrderTables, DamagedCompactDataIsRefused)
{
    // A well-formed file of one band of zeros... is not to be had without the
    // designer, so the cases are made from a small valid header and bad streams.
    auto header = [](std::uint32_t bands, std::uint32_t offset, std::uint32_t size)
    {
        std::vector<unsigned char> file{ 'S', 'V', 'Z', '1' };
        auto put = [&file](std::uint32_t v)
        {
            for (int b = 0; b < 4; ++b)
                file.push_back((unsigned char) (v >> (8 * b)));
        };
        put(bands);
        for (int band = 0; band < BuiltInFilters::numBands; ++band)
        {
            put(offset);
            put(size);
        }
        return file;
    };
    std::vector<float> out(BuiltInFilters::highOrderBandSize, 7.0f);
    struct DamageCase
    {
        const char* name;
        std::vector<unsigned char> file;
        int band;
    };
    auto withStream = [&](std::vector<unsigned char> bytes)
    {
        auto file = header(5, 48, (std::uint32_t) bytes.size());
        file.insert(file.end(), bytes.begin(), bytes.end());
        return file;
    };
    const auto wholeHeader = header(5, 48, 0);
    const std::vector<unsigned char> cutHeader(wholeHeader.begin(), wholeHeader.begin() + 20);
    std::vector<DamageCase> cases = {
        { "empty", {}, 0 },
        { "header cut short", cutHeader, 0 },
        { "wrong magic",
          [&]
          {
              auto f = header(5, 48, 0);
              f[0] = 'X';
              return f;
          }(),
          0 },
        { "wrong band count", header(4, 48, 0), 0 },
        { "offset inside the header", header(5, 8, 0), 0 },
        { "stream beyond the end", header(5, 48, 1000), 0 },
        { "offset beyond the end", header(5, 1u << 31, 1), 0 },
        { "size that wraps", header(5, 48, 0xffffffffu), 0 },
        { "not a deflate stream", withStream({ 1, 2, 3, 4, 5, 6, 7, 8 }), 0 },
        { "band below range", withStream({}), -1 },
        { "band above range", withStream({}), 5 },
    };
    // Deflated bands of the right shape, and of shapes just beside it.
    const size_t numFilters = BuiltInFilters::highOrderBandSize / taps;
    auto rawBand = [&](float scale, size_t extraBytes)
    {
        std::vector<unsigned char> raw;
        for (size_t f = 0; f < numFilters; ++f)
        {
            std::uint32_t bits = 0;
            const float filterScale = scale * (float) (f + 1);
            std::memcpy(&bits, &filterScale, 4);
            for (int b = 0; b < 4; ++b)
                raw.push_back((unsigned char) (bits >> (8 * b)));
            for (int n = 0; n < taps; ++n)
            {
                const auto value = (std::uint16_t)(std::int16_t)((n * 37 + (int) f) % 65535 - 32767);
                raw.push_back((unsigned char) (value & 0xff));
                raw.push_back((unsigned char) (value >> 8));
            }
        }
        raw.resize(raw.size() + extraBytes, 0);
        return raw;
    };
    auto deflate = [](const std::vector<unsigned char>& raw)
    {
        uLongf size = compressBound((uLong) raw.size());
        std::vector<unsigned char> packed(size);
        EXPECT_EQ(compress2(packed.data(), &size, raw.data(), (uLong) raw.size(), 6), Z_OK);
        packed.resize(size);
        return packed;
    };
    auto good = rawBand(1.0e-5f, 0);
    auto shortBand = good;
    shortBand.pop_back();
    auto longBand = rawBand(1.0e-5f, 1);
    auto cutStream = deflate(good);
    cutStream.resize(cutStream.size() / 2);
    cases.push_back({ "a byte short", withStream(deflate(shortBand)), 0 });
    cases.push_back({ "a byte too many", withStream(deflate(longBand)), 0 });
    cases.push_back({ "stream cut in half", withStream(cutStream), 0 });
    cases.push_back({ "scale not a number", withStream(deflate(rawBand(std::nanf(""), 0))), 0 });
    cases.push_back({ "scale infinite", withStream(deflate(rawBand(INFINITY, 0))), 0 });
    cases.push_back({ "scale negative", withStream(deflate(rawBand(-1.0e-5f, 0))), 0 });

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(BuiltInFilters::unpackHighOrders(c.file.empty() ? nullptr : c.file.data(), c.file.size(), c.band, out.data()));
    }

    // The right shape decodes, every band pointing at the same stream, each tap
    // scale * value.
    const auto file = withStream(deflate(good));
    for (int band = 0; band < BuiltInFilters::numBands; ++band)
    {
        ASSERT_TRUE(BuiltInFilters::unpackHighOrders(file.data(), file.size(), band, out.data()));
        for (size_t f = 0; f < numFilters; f += 29)
            for (int n = 0; n < taps; n += 13)
            {
                const int value = (n * 37 + (int) f) % 65535 - 32767;
                ASSERT_EQ(out[f * taps + (size_t) n], 1.0e-5f * (float) (f + 1) * (float) value) << "filter " << f << " tap " << n;
            }
    }
}
