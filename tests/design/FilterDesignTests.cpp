// Decoder filters designed from HRIR sets: the decoding matrix against the
// mode-matching decoder computed here from closed-form harmonics, the nearest
// measurement search, onset delays, resampled lengths, onset alignment, the level
// of designs from real sets against the built-in set, sets that design to silence
// and the hand-over of a designed set to the engine.

#include "tests/support/BinauralCheck.h"
#include "tests/support/EngineTestUtils.h"
#include "tests/support/SofaTestUtils.h"
#include "tests/support/SofaWriter.h"

#include "design/FilterDesign.h"
#include "design/HrirFilterSource.h"
#include "design/MeasuredHrirs.h"
#include "engine/Ambisonics.h"
#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "sofa/SofaReader.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr int maxLength = FilterDesign::maxLength;
constexpr float fade[10] = { 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f };

// A set made in memory: positions (azimuth, elevation, distance), delay pairs and
// responses (measurement, ear, sample).
struct SetBuilder
{
    int n = 0;
    std::vector<float> positions;
    std::vector<int32_t> delays;
    std::vector<float> responses;

    explicit SetBuilder(int numSamples) : n(numSamples) {}

    // Adds a measurement with silent responses and returns its index.
    int add(float azimuth, float elevation, float distance = 1.0f, int leftDelay = 0, int rightDelay = 0)
    {
        positions.insert(positions.end(), { azimuth, elevation, distance });
        delays.insert(delays.end(), { leftDelay, rightDelay });
        responses.resize(responses.size() + (size_t) 2 * (size_t) n, 0.0f);
        return (int) delays.size() / 2 - 1;
    }

    float& sample(int measurement, int ear, int i)
    {
        return responses[((size_t) measurement * 2 + (size_t) ear) * (size_t) n + (size_t) i];
    }

    std::unique_ptr<HrirSet> build(uint32_t rate) const
    {
        auto set = std::make_unique<HrirSet>();
        EXPECT_EQ(set->assign(rate, (int) delays.size() / 2, n, positions.data(), delays.data(), responses.data()), 0);
        return set;
    }
};

// One measurement exactly at each loudspeaker's target direction; measurement l
// holds an impulse of `louder` at peak[l] in one ear and of `quieter` at peak[l] +
// gap[l] in the other.
struct ImpulseSet
{
    std::array<int, FilterDesign::numDirections> peak{}, gap{};
    std::array<bool, FilterDesign::numDirections> rightLouder{};
};

SetBuilder makeImpulseSet(int n, const ImpulseSet& impulses, float louder = 1.0f, float quieter = 0.5f)
{
    SetBuilder builder(n);
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        const auto& d = FilterDesign::directions[l];
        const int j = builder.add((float) d.targetAzimuth, (float) d.targetElevation);
        const int loud = impulses.rightLouder[(size_t) l] ? 1 : 0;
        builder.sample(j, loud, impulses.peak[(size_t) l]) = louder;
        builder.sample(j, 1 - loud, impulses.peak[(size_t) l] + impulses.gap[(size_t) l]) = quieter;
    }
    return builder;
}

// Indices of the taps that are not zero.
std::vector<int> nonZeroTaps(const float* taps, int count)
{
    std::vector<int> indices;
    for (int i = 0; i < count; ++i)
        if (taps[i] != 0.0f)
            indices.push_back(i);
    return indices;
}

//==============================================================================
// Real SN3D harmonics and a small dense solver in double precision

std::array<double, 16> harmonics(double azimuthDegrees, double elevationDegrees)
{
    const double a = azimuthDegrees * EngineTestUtils::pi / 180.0, e = elevationDegrees * EngineTestUtils::pi / 180.0;
    return EngineTestUtils::encodeSn3d(EngineTestUtils::directionFromAngles(a, e));
}

// Inverse of a 16 x 16 matrix by Gauss-Jordan elimination with partial pivoting.
std::vector<double> inverse16(std::vector<double> a)
{
    const int size = 16;
    std::vector<double> inv((size_t) size * size, 0.0);
    for (int i = 0; i < size; ++i)
        inv[(size_t) (i * size + i)] = 1.0;
    for (int col = 0; col < size; ++col)
    {
        int pivot = col;
        for (int row = col + 1; row < size; ++row)
            if (std::abs(a[(size_t) (row * size + col)]) > std::abs(a[(size_t) (pivot * size + col)]))
                pivot = row;
        for (int k = 0; k < size; ++k)
        {
            std::swap(a[(size_t) (col * size + k)], a[(size_t) (pivot * size + k)]);
            std::swap(inv[(size_t) (col * size + k)], inv[(size_t) (pivot * size + k)]);
        }
        const double p = a[(size_t) (col * size + col)];
        for (int k = 0; k < size; ++k)
        {
            a[(size_t) (col * size + k)] /= p;
            inv[(size_t) (col * size + k)] /= p;
        }
        for (int row = 0; row < size; ++row)
        {
            if (row == col)
                continue;
            const double f = a[(size_t) (row * size + col)];
            for (int k = 0; k < size; ++k)
            {
                a[(size_t) (row * size + k)] -= f * a[(size_t) (col * size + k)];
                inv[(size_t) (row * size + k)] -= f * inv[(size_t) (col * size + k)];
            }
        }
    }
    return inv;
}
} // namespace

//==============================================================================
// Constant data

TEST(FilterDesignTables, DecoderMatrixIsTheModeMatchingDecoderOfTheDirections)
{
    using FilterDesign::numDirections;
    std::vector<std::array<double, 16>> y;
    for (const auto& d : FilterDesign::directions)
    {
        y.push_back(harmonics(d.azimuth, d.elevation));

        // Whole-degree targets: truncated toward zero, azimuth turned into 0..359.
        const int azimuth = (int) d.azimuth;
        EXPECT_EQ(d.targetAzimuth, azimuth < 0 ? azimuth + 360 : azimuth) << d.azimuth;
        EXPECT_EQ(d.targetElevation, (int) d.elevation) << d.elevation;
    }

    std::vector<double> gram(16 * 16, 0.0);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            for (int l = 0; l < numDirections; ++l)
                gram[(size_t) (i * 16 + j)] += y[(size_t) l][(size_t) i] * y[(size_t) l][(size_t) j];
    const std::vector<double> gramInverse = inverse16(gram);

    for (int l = 0; l < numDirections; ++l)
        for (int c = 0; c < 16; ++c)
        {
            double expected = 0.0;
            for (int k = 0; k < 16; ++k)
                expected += y[(size_t) l][(size_t) k] * gramInverse[(size_t) (k * 16 + c)];
            EXPECT_NEAR(FilterDesign::decoderMatrix[l][c], expected, 0.008) << "direction " << l << ", channel " << c;
        }

    for (int l = 0; l < numDirections; ++l)
    {
        EXPECT_GE(FilterDesign::decoderMatrix[l][0], 0.0299f) << l;
        EXPECT_LE(FilterDesign::decoderMatrix[l][0], 0.0326f) << l;
    }
}

//==============================================================================
// Nearest measurement

TEST(NearestMeasurement, SmallestMismatchRoundTheCircleAndTheLaterOnTies)
{
    struct Position
    {
        float azimuth, elevation, distance;
    };
    const struct
    {
        const char* name;
        std::vector<Position> measurements;
        int azimuth, elevation;
        int expected;
    } cases[] = {
        { "357 is nearer 0 than 350", { { 350, 0, 1 }, { 0, 0, 1 } }, 357, 0, 1 },
        { "357 is nearer 0 than 350, either order", { { 0, 0, 1 }, { 350, 0, 1 } }, 357, 0, 0 },
        { "3 is nearer 358 than 10", { { 10, 0, 1 }, { 358, 0, 1 } }, 3, 0, 1 },
        { "equal either side of 0: the later", { { 10, 0, 1 }, { 350, 0, 1 } }, 0, 0, 1 },
        { "equal either side of 0: the later, either order", { { 350, 0, 1 }, { 10, 0, 1 } }, 0, 0, 1 },
        { "the same direction twice: the later", { { 45, 35, 1 }, { 45, 35, 1 }, { 90, 0, 1 } }, 45, 35, 1 },
        { "elevation counts", { { 25, 10, 1 }, { 30, 2, 1 } }, 25, 2, 1 },
        { "distance counts", { { 25, 2, 1.0f }, { 25, 2, 1.5f } }, 25, 2, 0 },
        { "an azimuth stored above 360", { { 370, 0, 1 }, { 20, 0, 1 } }, 10, 0, 0 },
        { "an azimuth left negative", { { -40, 0, 1 }, { 300, 0, 1 } }, 320, 0, 0 },
        { "everything far away: the first", { { 0, 0, 5000 }, { 0, 0, 6000 } }, 0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetBuilder builder(4);
        for (const auto& p : c.measurements)
            builder.add(p.azimuth, p.elevation, p.distance);
        const auto set = builder.build(48000);
        EXPECT_EQ(FilterDesign::findNearestMeasurement(*set, c.azimuth, c.elevation, 1.0f), c.expected);
    }

    HrirSet empty;
    EXPECT_EQ(FilterDesign::findNearestMeasurement(empty, 0, 0, 1.0f), -1);
}

TEST(NearestMeasurement, DelaysShiftTheResponsesAndCutOnesFadeOut)
{
    std::vector<float> left((size_t) maxLength), right((size_t) maxLength);

    // Short responses: shifted by their delays, nothing faded.
    {
        SetBuilder builder(256);
        builder.add(0, 0);
        const int j = builder.add(90, 0, 1.0f, 3, 7);
        for (int i = 0; i < 256; ++i)
        {
            builder.sample(j, 0, i) = 0.001f * (float) (i + 1);
            builder.sample(j, 1, i) = -0.002f * (float) (i + 1);
        }
        const auto set = builder.build(48000);
        left.assign(left.size(), 9.0f);
        right.assign(right.size(), 9.0f);
        FilterDesign::fetchNearestHrir(*set, left.data(), right.data(), 90, 0, 1.0f);
        for (int i = 0; i < maxLength; ++i)
        {
            ASSERT_EQ(left[(size_t) i], i >= 3 && i < 259 ? 0.001f * (float) (i - 2) : 0.0f) << i;
            ASSERT_EQ(right[(size_t) i], i >= 7 && i < 263 ? -0.002f * (float) (i - 6) : 0.0f) << i;
        }
    }

    // A full-length response pushed by ten samples: cut, and both ears fade out.
    {
        SetBuilder builder(maxLength);
        const int j = builder.add(0, 0, 1.0f, 10, 0);
        for (int i = 0; i < maxLength; ++i)
        {
            builder.sample(j, 0, i) = 0.5f + (float) (i % 100) * 0.001f;
            builder.sample(j, 1, i) = -0.25f - (float) (i % 50) * 0.001f;
        }
        const auto set = builder.build(48000);
        FilterDesign::fetchNearestHrir(*set, left.data(), right.data(), 0, 0, 1.0f);
        for (int i = 0; i < maxLength; ++i)
        {
            const float gain = i >= maxLength - 10 ? fade[i - (maxLength - 10)] : 1.0f;
            const float expectedLeft = i < 10 ? 0.0f : (0.5f + (float) ((i - 10) % 100) * 0.001f) * gain;
            const float expectedRight = (-0.25f - (float) (i % 50) * 0.001f) * gain;
            ASSERT_EQ(left[(size_t) i], expectedLeft) << i;
            ASSERT_EQ(right[(size_t) i], expectedRight) << i;
        }
    }

    // No set: silence.
    HrirSet empty;
    left.assign(left.size(), 9.0f);
    right.assign(right.size(), 9.0f);
    FilterDesign::fetchNearestHrir(empty, left.data(), right.data(), 0, 0, 1.0f);
    EXPECT_TRUE(nonZeroTaps(left.data(), maxLength).empty());
    EXPECT_TRUE(nonZeroTaps(right.data(), maxLength).empty());
}

//==============================================================================

// The magnitude fit's input: the float set's chosen measurements in double, each
// response at its delay less the common one, and the directions and mirrors of
// the record.
TEST(MagnitudeLsInput, ResponsesMoveToTheirOnsetsAndCutOnesFadeOut)
{
    constexpr int n = 8, taps = 12, common = 3, fadeTaps = 12;
    SetBuilder builder(n);
    const struct
    {
        const char* name;
        float azimuth;
        int leftDelay, rightDelay;
    } cases[] = {
        { "earlier than the common onset: its first samples are skipped", 90.0f, 1, 3 },
        { "within the taps", 270.0f, 3, 7 },
        { "beyond the taps: cut and faded", 0.0f, 9, 4 },
    };
    for (const auto& c : cases)
    {
        const int m = builder.add(c.azimuth, 10.0f, 1.5f, c.leftDelay, c.rightDelay);
        for (int ear = 0; ear < 2; ++ear)
            for (int i = 0; i < n; ++i)
                builder.sample(m, ear, i) = 0.1f * (float) (i + 1) + (ear == 0 ? 0.0f : 0.01f) + 0.001f * (float) m;
    }
    const auto set = builder.build(44100);

    // Measurements in an order other than the file's, which the record keeps.
    const std::vector<int> chosen = { 2, 0, 1 };
    auto aligned = alignedForMagnitudeLs(*set, chosen, taps, common, 44100.0);
    ASSERT_TRUE(aligned.holdsSet());
    EXPECT_EQ(aligned.getNumMeasurements(), 3);
    EXPECT_EQ(aligned.getNumSamples(), taps);
    EXPECT_EQ(aligned.getSampleRate(), 44100.0);

    for (int k = 0; k < 3; ++k)
    {
        const int m = chosen[(size_t) k];
        const auto& c = cases[m];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(aligned.getAzimuths()[k], (double) set->getAzimuths()[m]);
        EXPECT_EQ(aligned.getElevations()[k], (double) set->getElevations()[m]);
        EXPECT_EQ(aligned.getDistances()[k], (double) set->getDistances()[m]);
        for (int ear = 0; ear < 2; ++ear)
        {
            EXPECT_EQ(aligned.getDelays()[2 * k + ear], 0.0);
            const int shift = (ear == 0 ? c.leftDelay : c.rightDelay) - common;
            const bool cut = shift + n > taps;
            for (int at = 0; at < taps; ++at)
            {
                const int i = at - shift;
                double expected = i >= 0 && i < n ? (double) set->getResponse(m, ear)[i] : 0.0;
                if (cut && at >= taps - fadeTaps)
                    expected *= 0.5 + 0.5 * std::cos(Ambisonics::pi * (at - (taps - fadeTaps) + 1) / fadeTaps);
                EXPECT_EQ(aligned.getResponse(k, ear)[at], expected) << "ear " << ear << " tap " << at;
            }
        }
    }

    // Left and right at the same elevation mirror each other; the front is its own mirror.
    MeasuredHrirs measured;
    measured.assign(std::move(aligned));
    EXPECT_FALSE(aligned.holdsSet());
    ASSERT_EQ(measured.getNumDirections(), 3);
    EXPECT_EQ(measured.getLength(), taps);
    EXPECT_NEAR(measured.getDirection(1).y, std::cos(10.0 * Ambisonics::pi / 180.0), 1.0e-12);
    EXPECT_EQ(measured.getMirror(0), 0);
    EXPECT_EQ(measured.getMirror(1), 2);
    EXPECT_EQ(measured.getMirror(2), 1);
    EXPECT_TRUE(measured.isGridMirrorSymmetric());
}
// Design

TEST(DecoderFilterDesign, LouderEarPeaksOfAllDirectionsMeetAtTheLatestOnset)
{
    // Peaks spread over 20..169; the right ear is the louder one for every third
    // direction; direction 5 has equal peaks, so its right ear counts.
    ImpulseSet impulses;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        impulses.peak[(size_t) l] = 20 + (l * 37) % 150;
        impulses.gap[(size_t) l] = 3;
        impulses.rightLouder[(size_t) l] = l % 3 == 0;
    }
    SetBuilder builder = makeImpulseSet(256, impulses);
    builder.sample(5, 1, impulses.peak[5] + 3) = 1.0f; // right as loud as left: right wins

    int latest = 0, earliest = 1000;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        const int peak = l == 5 ? impulses.peak[5] + 3 : impulses.peak[(size_t) l];
        latest = std::max(latest, peak);
        earliest = std::min(earliest, peak);
    }

    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*builder.build(48000), 48000), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getResponseLength(), 256);
    EXPECT_EQ(designer.getOnset(), latest);
    EXPECT_EQ(designer.getLargestShift(), latest - earliest);
    EXPECT_EQ(designer.getLength(), 256 + latest - earliest);
    EXPECT_EQ(designer.getPartitionCount(), 1);
    EXPECT_EQ(designer.getPeakIndex(5), impulses.peak[5] + 3);

    // Louder ears land on D, quieter ones 3 later; direction 5's left ear 3 earlier.
    const int d = latest;
    for (int c = 0; c < Ambisonics::tableChannels; ++c)
    {
        SCOPED_TRACE(c);
        EXPECT_EQ(nonZeroTaps(designer.getFilter(0, c), maxLength), (std::vector<int>{ d - 3, d, d + 3 }));
        EXPECT_EQ(nonZeroTaps(designer.getFilter(1, c), maxLength), (std::vector<int>{ d, d + 3 }));
    }
    // Channel 0 weighs every direction by about 1/32, so the 32 louder ears at D
    // (20 left, 12 right) add up to about 1, before the level gain.
    const double gain = designer.getLevelGain();
    EXPECT_NEAR(designer.getFilter(0, 0)[d], gain * 20.0 / 32.0, gain * 0.05);
    EXPECT_NEAR(designer.getFilter(1, 0)[d], gain * 12.0 / 32.0, gain * 0.05);
}

TEST(DecoderFilterDesign, ResponsesAreResampledToTheProcessingRate)
{
    const struct
    {
        uint32_t fileRate;
        int rate, n, expected;
    } cases[] = {
        { 48000, 44100, 512, 470 },     // trunc(512 / 1.0884354)
        { 44100, 48000, 512, 557 },     // trunc(512 / 0.91875)
        { 44100, 44100, 512, 512 },     // no resampling
        { 96000, 48000, 51200, 25600 }, // ratio 2
        { 44100, 96000, 51200, 51200 }, // cut at the longest filter
        { 48000, 44100, 60000, 47040 }, // only the first 51200 samples count
        { 0, 44100, 300, 300 },         // a file rate of 0 counts as the processing rate
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.fileRate) + " -> " + std::to_string(c.rate) + ", N " + std::to_string(c.n));
        SetBuilder builder(c.n);
        const int j = builder.add(0, 0);
        builder.sample(j, 0, 0) = 1.0f;
        builder.sample(j, 1, 0) = 0.5f;

        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(*builder.build(c.fileRate), c.rate), DecoderFilterDesigner::designed);
        EXPECT_EQ(designer.getResponseLength(), c.expected);
        // One measurement serves every direction, so nothing shifts.
        EXPECT_EQ(designer.getLargestShift(), 0);
        EXPECT_EQ(designer.getLength(), c.expected);
        EXPECT_EQ(designer.getPartitionCount(), (c.expected + 511) / 512);
    }
}

TEST(DecoderFilterDesign, FullLengthResponsesFillAllHundredPartitions)
{
    ImpulseSet aligned, spread;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        aligned.peak[(size_t) l] = 40;
        aligned.gap[(size_t) l] = 2;
        spread.peak[(size_t) l] = 40 + 5 * l;
        spread.gap[(size_t) l] = 2;
    }
    for (const auto* impulses : { &aligned, &spread })
    {
        SetBuilder builder = makeImpulseSet(maxLength, *impulses);
        // A tail that reaches the very end of every response.
        for (int j = 0; j < FilterDesign::numDirections; ++j)
            for (int ear = 0; ear < 2; ++ear)
                for (int i = maxLength - 20; i < maxLength; ++i)
                    builder.sample(j, ear, i) = 0.01f;

        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(*builder.build(44100), 44100), DecoderFilterDesigner::designed);
        EXPECT_EQ(designer.getLength(), maxLength);
        EXPECT_EQ(designer.getPartitionCount(), DecoderFilters::maxPartitions);
        if (impulses == &spread)
        {
            // Every direction but the latest was pushed past the end and faded: only
            // the unshifted one reaches the last tap, weighted by its matrix entry.
            EXPECT_EQ(designer.getLargestShift(), 5 * 31);
            for (int c = 0; c < Ambisonics::tableChannels; ++c)
                EXPECT_FLOAT_EQ(designer.getFilter(0, c)[maxLength - 1],
                                0.01f * FilterDesign::decoderMatrix[31][c] * designer.getLevelGain())
                    << c;
        }
    }
}

TEST(DecoderFilterDesign, DelaysLengthenTheFiltersInsteadOfCuttingThem)
{
    // One measurement serves every direction: the left ear an impulse at 0, the
    // right ear content at 54..63, both moved by their delays.
    const struct
    {
        const char* name;
        int n, leftDelay, rightDelay, expectedLength;
    } cases[] = {
        { "right delayed", 64, 0, 10, 74 },
        { "both delayed, the right more", 64, 3, 10, 74 },
        { "left delayed beyond the right's end", 64, 20, 0, 84 },
        { "growth stops at the longest filter", maxLength - 4, 0, 10, maxLength },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetBuilder builder(c.n);
        const int j = builder.add(0, 0, 1.0f, c.leftDelay, c.rightDelay);
        builder.sample(j, 0, 0) = 1.0f;
        for (int i = 54; i < 64; ++i)
            builder.sample(j, 1, i) = 0.01f * (float) (i - 53);

        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(*builder.build(48000), 48000), DecoderFilterDesigner::designed);
        EXPECT_EQ(designer.getResponseLength(), c.expectedLength);
        EXPECT_EQ(designer.getLength(), c.expectedLength);
        EXPECT_EQ(designer.getLargestShift(), 0);

        for (int ch = 0; ch < Ambisonics::tableChannels; ++ch)
        {
            double column = 0.0;
            for (int l = 0; l < FilterDesign::numDirections; ++l)
                column += FilterDesign::decoderMatrix[l][ch];
            const double scale = column * designer.getLevelGain();
            const double tolerance = 1e-5 * designer.getLevelGain(); // columns summing to about 0 leave rounding
            const float* leftFilter = designer.getFilter(0, ch);
            const float* rightFilter = designer.getFilter(1, ch);
            for (int i = 0; i < 100; ++i)
            {
                const int r = i - c.rightDelay;
                const double right = r >= 54 && r < 64 ? 0.01 * (r - 53) * scale : 0.0;
                ASSERT_NEAR(leftFilter[i], i == c.leftDelay ? scale : 0.0, tolerance) << ch << ", " << i;
                ASSERT_NEAR(rightFilter[i], right, tolerance) << ch << ", " << i;
            }
        }
    }

    // Resampled after the delay: the delayed right ear survives the conversion to
    // twice the rate, about 128..147 at 96 kHz.
    SetBuilder builder(64);
    const int j = builder.add(0, 0, 1.0f, 0, 10);
    builder.sample(j, 0, 0) = 1.0f;
    for (int i = 54; i < 64; ++i)
        builder.sample(j, 1, i) = 0.1f;
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*builder.build(48000), 96000), DecoderFilterDesigner::designed);
    EXPECT_EQ(designer.getResponseLength(), 148);
    double late = 0.0, all = 0.0;
    for (int i = 0; i < designer.getLength(); ++i)
    {
        const double v = designer.getFilter(1, 0)[i];
        all += v * v;
        late += i >= 128 ? v * v : 0.0;
    }
    EXPECT_GT(late, 0.8 * all);
}

//==============================================================================
// The engine's custom path

namespace
{
// Impulse on channel W at the start of a partition; returns both ears.
EngineTestUtils::EarOutput renderImpulse(BinauralEngine& engine, int length)
{
    EngineTestUtils::Stream input(length);
    input.samples[0][0] = 1.0f;
    return EngineTestUtils::runEngine(engine, input, 16, { 512 });
}
} // namespace

TEST(CustomDecoderFilters, TheEnginePlaysTheDesignedSet)
{
    ImpulseSet impulses;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        impulses.peak[(size_t) l] = 30 + (l * 11) % 90;
        impulses.gap[(size_t) l] = 3;
    }
    int latest = 0;
    for (int p : impulses.peak)
        latest = std::max(latest, p);

    const SetBuilder builder = makeImpulseSet(256, impulses);
    DecoderFilterDesigner designer;
    ASSERT_EQ(designer.design(*builder.build(48000), 48000), DecoderFilterDesigner::designed);

    BinauralEngine engine;
    engine.setCustomDesign(CustomDesign::classic); // the classic design's taps are pinned below
    engine.setCustomFilterSource(std::make_unique<HrirFilterSource>(builder.build(48000)));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_TRUE(engine.isHandoverPending());
    EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
    EXPECT_EQ(engine.getPartitionCount(), 1);

    // W alone reaches each ear through channel 0's filter: one spike, the louder
    // ears at latency + D, the quieter ones 3 later, each about 1/32 per direction
    // times the level gain.
    const auto out = renderImpulse(engine, 4096);
    const int at = EngineTestUtils::latency + latest;
    double column = 0.0;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
        column += FilterDesign::decoderMatrix[l][0];
    column *= designer.getLevelGain();
    for (int t = 0; t < 4096; ++t)
    {
        const double left = t == at ? column : 0.0;
        const double right = t == at + 3 ? 0.5 * column : 0.0;
        ASSERT_NEAR(out.left[(size_t) t], left, 1e-5) << t;
        ASSERT_NEAR(out.right[(size_t) t], right, 1e-5) << t;
    }
}

TEST(CustomDecoderFilters, SetsThatDesignToSilenceAreRefusedAndTheOldFiltersPlayOn)
{
    const auto impulseSet = [](int n, uint32_t rate, float value)
    {
        SetBuilder builder(n);
        const int j = builder.add(0, 0);
        builder.sample(j, 0, 0) = value;
        builder.sample(j, 1, 0) = value;
        return builder.build(rate);
    };
    const struct
    {
        const char* name;
        std::unique_ptr<HrirSet> set; // nullptr: the engine's empty set
        int expected;
    } cases[] = {
        { "no set", nullptr, BinauralEngine::designsToSilence },
        { "one sample resampled away", impulseSet(1, 48000, 1.0f), BinauralEngine::designsToSilence },
        { "a file rate of 1e9", impulseSet(256, 1000000000u, 1.0f), BinauralEngine::designsToSilence },
        { "all zero", impulseSet(256, 44100, 0.0f), BinauralEngine::designsToSilence },
        { "peaks far below 1e-9", impulseSet(256, 44100, 1.0e-12f), BinauralEngine::designsToSilence },
        { "quiet but there: brought to level", impulseSet(256, 44100, 1.0e-6f), 0 },
    };

    const auto noise = EngineTestUtils::makeNoise(8192, 16, 3);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BinauralEngine engine;
        EngineTestUtils::makeRandomFilterSet(1024, 7).loadInto(engine);
        EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
        const auto before = EngineTestUtils::runEngine(engine, noise, 16, { 512 });
        EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);

        if (c.set != nullptr)
        {
            DecoderFilterDesigner designer;
            const auto result = designer.design(*c.set, 44100);
            EXPECT_EQ((int) result, c.expected);
            if (result == DecoderFilterDesigner::designed)
            {
                EXPECT_GT(designer.getLevelGain(), 1.0e5f);
            }
            auto copy = std::make_unique<HrirSet>();
            const float position[3] = { 0.0f, 0.0f, 1.0f };
            ASSERT_EQ(
                copy->assign(c.set->getSampleRate(), 1, c.set->getNumSamples(), position, c.set->getDelays(), c.set->getImpulseResponses()),
                0);
            engine.setCustomFilterSource(std::make_unique<HrirFilterSource>(std::move(copy)));
        }
        else
        {
            engine.setCustomFilterSource(nullptr);
        }

        ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 44100), c.expected);
        if (c.expected != 0)
        {
            // Nothing published: the old filters play on unchanged.
            EXPECT_FALSE(engine.isHandoverPending());
            EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
            EXPECT_EQ(engine.getPartitionCount(), 2);
            const auto after = EngineTestUtils::runEngine(engine, noise, 16, { 512 });
            EXPECT_EQ(EngineTestUtils::firstDifference(after.left, before.left), -1);
            EXPECT_EQ(EngineTestUtils::firstDifference(after.right, before.right), -1);
        }
        else
        {
            EXPECT_TRUE(engine.isHandoverPending());
        }
    }
}

TEST(CustomDecoderFilters, TheAudioThreadNeverDesigns)
{
    BinauralEngine engine;
    engine.setCustomFilterSource(std::make_unique<HrirFilterSource>(makeImpulseSet(256, ImpulseSet{}).build(48000)));
    EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
    ASSERT_FALSE(engine.isHandoverPending());

    const std::vector<float> table((size_t) DecoderFilters::tableSize, 0.25f);
    EXPECT_EQ(engine.tryLoadDecoderFilters(HrirSource::CustomSofa, 48000, table.data()), BinauralEngine::designOffThread);
    EXPECT_FALSE(engine.isHandoverPending());
    EXPECT_EQ(engine.getStagedTable()[100], 0.25f); // the table is staged all the same
}

TEST(CustomDecoderFilters, SetsExchangedDuringDesignsAreNeverSeenHalfReplaced)
{
    // One thread designs over and over while another swaps sets of different
    // shapes; a design reading a set being freed or half filled shows under the
    // address sanitizer, a torn bank as a wrong partition count.
    ImpulseSet impulses;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
        impulses.peak[(size_t) l] = 10 + l, impulses.gap[(size_t) l] = 1;
    const SetBuilder shortSet = makeImpulseSet(128, impulses);
    const SetBuilder longSet = makeImpulseSet(2000, impulses);

    BinauralEngine engine;
    std::atomic<bool> done{ false };
    std::thread designer(
        [&]
        {
            while (! done.load())
            {
                engine.loadDecoderFilters(HrirSource::CustomSofa, 44100);
                // The loader lock is not fair: leave the swapping thread a way in.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (int k = 0; k < 24; ++k)
        engine.setCustomFilterSource(std::make_unique<HrirFilterSource>((k % 2 == 0 ? shortSet : longSet).build(48000)));
    done = true;
    designer.join();

    // The last set stays: 1837 samples at 44.1 kHz plus a shift of 29 take 4 partitions.
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 44100), 0);
    EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
    EXPECT_EQ(engine.getPartitionCount(), 4);
}

//==============================================================================
// Designs from the real sets

namespace
{
// Band power 100 Hz..16 kHz of each ACN channel's filters, averaged over both
// ears and a 50 Hz grid; evaluated sample by sample, without any transform.
std::array<double, 16> channelPowers(const float* taps, int length, int stride, double rate)
{
    std::array<double, 16> powers{};
    int frequencies = 0;
    for (double f = 100.0; f <= 16000.0; f += 50.0, ++frequencies)
    {
        const std::complex<double> step = std::polar(1.0, -2.0 * EngineTestUtils::pi * f / rate);
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < 16; ++c)
            {
                const float* h = taps + (size_t) (ear * 16 + c) * (size_t) stride;
                std::complex<double> phasor(1.0, 0.0), sum;
                for (int i = 0; i < length; ++i, phasor *= step)
                    sum += (double) h[i] * phasor;
                powers[(size_t) c] += 0.5 * std::norm(sum);
            }
    }
    for (auto& p : powers)
        p /= frequencies;
    return powers;
}

// Diffuse-field level in dB: channel c of order l counts 1 / (2l + 1).
double diffuseFieldDb(const std::array<double, 16>& powers, int order)
{
    double sum = 0.0;
    for (int l = 0; l <= order; ++l)
        for (int c = l * l; c < (l + 1) * (l + 1); ++c)
            sum += powers[(size_t) c] / (2 * l + 1);
    return 10.0 * std::log10(sum);
}

// Every real set that the reader takes (all SimpleFreeFieldHRIR files), by name.
std::vector<std::pair<std::string, std::unique_ptr<HrirSet>>> readRealSets()
{
    std::vector<std::pair<std::string, std::unique_ptr<HrirSet>>> sets;
    for (const auto& entry : std::filesystem::directory_iterator(SofaTestUtils::sofaPath("")))
    {
        if (entry.path().extension() != ".sofa")
            continue;
        auto set = std::make_unique<HrirSet>();
        SofaReadError error = SofaReadError::none;
        if (readSofaFile(entry.path().string(), *set, &error) == 0)
            sets.emplace_back(entry.path().filename().string(), std::move(set));
        else
            EXPECT_EQ(error, SofaReadError::notSimpleFreeFieldHrir) << entry.path();
    }
    return sets;
}
} // namespace

TEST(RealSetDesigns, DiffuseFieldLevelMatchesTheBuiltInSetOfTheOrderAndLeftStaysLeft)
{
    const auto sets = readRealSets();
    ASSERT_GE(sets.size(), 4u);
    const int rates[] = { 44100, 48000, 96000, 192000 };

    DecoderFilterDesigner designer;
    for (const auto& [name, set] : sets)
        for (const int rate : rates)
            for (int order = 1; order <= 3; ++order)
            {
                SCOPED_TRACE(name + " at " + std::to_string(rate) + ", order " + std::to_string(order));
                ASSERT_EQ(designer.design(*set, rate, order), DecoderFilterDesigner::designed);

                const int band = BuiltInFilters::bandForRate(rate);
                const float* builtIn = BuiltInFilters::table(band, BuiltInFilters::slotFor(Stellhorn, order - 1));
                const double reference = diffuseFieldDb(
                    channelPowers(builtIn, DecoderFilters::tableLength, DecoderFilters::tableLength, BuiltInFilters::rateOfBand(band)),
                    order);
                const double level = diffuseFieldDb(
                    channelPowers(designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, rate), order);
                EXPECT_NEAR(level, reference, 1.0);
                // tester.sofa is synthetic: its left ear is the louder one for sources
                // on either side, so it cannot tell left from right.
                if (order > 1 || name == "tester.sofa")
                    continue;

                // A plane wave from the left (azimuth 90, elevation 0), first order SN3D:
                // W = 1, Y = sin(az) cos(el), Z = sin(el), X = cos(az) cos(el). The
                // onset is the first sample above a tenth of the louder ear's peak.
                const double az = 0.5 * EngineTestUtils::pi, el = 0.0;
                const double gains[4] = { 1.0, std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el) };
                std::vector<double> out[2];
                double peak = 0.0;
                for (int ear = 0; ear < 2; ++ear)
                {
                    out[ear].assign((size_t) designer.getLength(), 0.0);
                    for (int c = 0; c < 4; ++c)
                        for (size_t i = 0; i < out[ear].size(); ++i)
                            out[ear][i] += gains[c] * designer.getFilter(ear, c)[i];
                    for (double v : out[ear])
                        peak = std::max(peak, std::abs(v));
                }
                int onset[2] = { -1, -1 };
                double energy[2] = {};
                for (int ear = 0; ear < 2; ++ear)
                    for (size_t i = 0; i < out[ear].size(); ++i)
                    {
                        if (onset[ear] < 0 && std::abs(out[ear][i]) > 0.1 * peak)
                            onset[ear] = (int) i;
                        energy[ear] += out[ear][i] * out[ear][i];
                    }
                EXPECT_LT(onset[0], onset[1]);
                EXPECT_GT(energy[0], 2.0 * energy[1]);
            }
}

//==============================================================================
// Damaged sets and their level

namespace
{
// Diffuse-field power (channel c of order l counting 1 / (2l + 1), mean of both
// ears) of a filter set in each octave band from 31.5 Hz to 16 kHz, in dB;
// each band the mean over 12 frequencies, evaluated sample by sample.
std::vector<double> octaveLevels(const float* taps, int length, int stride, double rate, int order)
{
    std::vector<double> levels;
    for (double centre = 31.25; centre <= 16001.0; centre *= 2.0)
    {
        double sum = 0.0;
        for (int k = 0; k < 12; ++k)
        {
            const double f = centre * std::pow(2.0, (k + 0.5) / 12.0 - 0.5);
            const std::complex<double> step = std::polar(1.0, -2.0 * EngineTestUtils::pi * f / rate);
            for (int ear = 0; ear < 2; ++ear)
                for (int l = 0; l <= order; ++l)
                    for (int c = l * l; c < (l + 1) * (l + 1); ++c)
                    {
                        const float* h = taps + (size_t) (ear * 16 + c) * (size_t) stride;
                        std::complex<double> phasor(1.0, 0.0), value;
                        for (int i = 0; i < length; ++i, phasor *= step)
                            value += (double) h[i] * phasor;
                        sum += 0.5 * std::norm(value) / (2 * l + 1);
                    }
        }
        levels.push_back(10.0 * std::log10(sum / 12.0 + 1e-30));
    }
    return levels;
}

// FHK's head with every fourth measurement, as the file stores it.
SofaWriter::Set fhkHead(int everyNth)
{
    HrirRecord<double> stored;
    EXPECT_EQ(readSofaFileAsStored(SofaTestUtils::sofaPath("FHK_HRIR_L2354.sofa"), stored), 0);
    SofaWriter::Set set;
    set.sampleRate = stored.getSampleRate();
    set.numSamples = (size_t) stored.getNumSamples();
    for (int m = 0; m < stored.getNumMeasurements(); m += everyNth)
    {
        set.positions.insert(set.positions.end(), { stored.getAzimuths()[m], stored.getElevations()[m], stored.getDistances()[m] });
        const double* first = stored.getResponse(m, 0);
        set.responses.insert(set.responses.end(), first, first + 2 * stored.getNumSamples());
        ++set.numMeasurements;
    }
    return set;
}

// The same responses, each `length` long with `bend` applied to every sample
// (index, value) of both ears.
SofaWriter::Set bent(const SofaWriter::Set& head, int length, const std::function<double(int, double)>& bend)
{
    SofaWriter::Set set = head;
    set.numSamples = (size_t) length;
    set.responses.assign((size_t) head.numMeasurements * 2 * (size_t) length, 0.0);
    for (size_t response = 0; response < (size_t) head.numMeasurements * 2; ++response)
        for (int i = 0; i < length; ++i)
            set.responses[response * (size_t) length + (size_t) i] =
                bend(i, i < (int) head.numSamples ? head.responses[response * head.numSamples + (size_t) i] : 0.0);
    return set;
}
} // namespace

// Energy outside the band the level is matched in (an offset, a tail that never
// decays, rumble) must not make a set play louder than the built-in one: such a
// set is refused, and one that is taken plays within 6 dB of the built-in set in
// every octave band.
TEST(RealSetDesigns, DamagedSetsAreRefusedOrPlayNoLouderThanTheBuiltInSet)
{
    const auto head = fhkHead(4);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    const struct
    {
        const char* name;
        SofaWriter::Set set;
        bool mayPlay; // a plausible set that must still play
    } cases[] = {
        { "unchanged", head, true },
        { "scaled by 5000", bent(head, (int) head.numSamples, [](int, double x) { return 5000.0 * x; }), true },
        { "a constant tail of 0.05 to 8192 taps", bent(head, 8192, [&](int i, double x) { return i < (int) head.numSamples ? x : 0.05; }),
          false },
        { "a constant tail of 0.2 to 8192 taps", bent(head, 8192, [&](int i, double x) { return i < (int) head.numSamples ? x : 0.2; }),
          false },
        { "a DC offset of 0.02", bent(head, (int) head.numSamples, [](int, double x) { return x + 0.02; }), false },
        { "a DC offset of 0.01 to 2048 taps", bent(head, 2048, [](int, double x) { return x + 0.01; }), false },
        { "10 Hz rumble of 0.3 to 8192 taps",
          bent(head, 8192, [](int i, double x) { return x + 0.3 * std::sin(2.0 * EngineTestUtils::pi * 10.0 * i / 48000.0); }), false },
        // Tails that end as a head's do, but far too much bass: the level bound.
        { "a decaying 30 Hz resonance of 0.3",
          bent(head, 8192,
               [](int i, double x) { return x + 0.3 * std::sin(2.0 * EngineTestUtils::pi * 30.0 * i / 48000.0) * std::exp(-i / 1200.0); }),
          false },
        { "a noise tail at -30 dB to 8192 taps", bent(head, 8192, [&](int, double x) { return x + 0.03 * noise(random); }), false },
    };

    SofaTestUtils::TempDir dir;
    DecoderFilterDesigner designer;
    int index = 0;
    for (const auto& c : cases)
    {
        const std::string path = dir.file("bent" + std::to_string(index++) + ".sofa");
        ASSERT_TRUE(SofaWriter::write(path, c.set));
        HrirSet set;
        SofaReadError error = SofaReadError::none;
        ASSERT_EQ(readSofaFile(path, set, &error), 0) << c.name << ": " << describeSofaReadError(error);
        for (const auto method : { CustomDesign::magnitudeLs, CustomDesign::classic })
            for (const int rate : { 44100, 48000, 96000 })
                for (int order = 1; order <= 3; order += 2)
                {
                    SCOPED_TRACE(std::string(c.name) + (method == CustomDesign::classic ? ", classic" : ", magnitude LS") + " at " +
                                 std::to_string(rate) + ", order " + std::to_string(order));
                    const auto result = designer.design(set, rate, order, method);
                    std::printf("[ measured ] %s, %s, %d Hz, order %d: %s, largest excess %.1f dB\n", c.name,
                                method == CustomDesign::classic ? "classic" : "magnitude LS", rate, order,
                                result == DecoderFilterDesigner::designed ? "played" : "refused", designer.getLargestExcessDb());
                    if (c.mayPlay)
                        ASSERT_EQ(result, DecoderFilterDesigner::designed);
                    else
                        ASSERT_TRUE(result == DecoderFilterDesigner::designed || result == DecoderFilterDesigner::implausible);
                    if (result != DecoderFilterDesigner::designed)
                        continue;

                    const int band = BuiltInFilters::bandForRate(rate);
                    const auto reference =
                        octaveLevels(BuiltInFilters::table(band, BuiltInFilters::slotFor(Stellhorn, order - 1)),
                                     DecoderFilters::tableLength, DecoderFilters::tableLength, BuiltInFilters::rateOfBand(band), order);
                    const auto levels =
                        octaveLevels(designer.getFilters(), designer.getLength(), DecoderFilterDesigner::filterStride, rate, order);
                    for (size_t b = 0; b < levels.size(); ++b)
                        EXPECT_LE(levels[b] - reference[b], 6.0) << "octave band " << b << " (31.5 Hz is 0)";
                }
    }
}

// Short sets often hold each response from its onset and the onsets in
// Data.Delay: read and designed, they keep the head's interaural time difference.
TEST(RealSetDesigns, OnsetsStoredAsDelaysKeepTheInterauralTimeDifference)
{
    const auto head = fhkHead(1);
    HrirSet whole;
    ASSERT_EQ(readSofaFile(SofaTestUtils::sofaPath("FHK_HRIR_L2354.sofa"), whole), 0);

    // Each response from 4 samples before its first sample within 20 dB of its
    // peak, the cut moved to its delay, plus 200 samples common to all: beyond
    // the 128 samples of the responses, as in the sets that store them this way.
    SofaWriter::Set trimmed = head;
    trimmed.delays.assign((size_t) head.numMeasurements * 2, 0.0);
    const int n = (int) head.numSamples;
    for (size_t response = 0; response < (size_t) head.numMeasurements * 2; ++response)
    {
        const double* in = head.responses.data() + response * (size_t) n;
        double peak = 0.0;
        for (int i = 0; i < n; ++i)
            peak = std::max(peak, std::abs(in[i]));
        int onset = 0;
        while (onset < n && std::abs(in[onset]) < 0.1 * peak)
            ++onset;
        const int cut = std::max(0, onset - 4);
        double* out = trimmed.responses.data() + response * (size_t) n;
        for (int i = 0; i < n; ++i)
            out[i] = i + cut < n ? in[i + cut] : 0.0;
        trimmed.delays[response] = cut + 200;
    }
    SofaTestUtils::TempDir dir;
    ASSERT_TRUE(SofaWriter::write(dir.file("trimmed.sofa"), trimmed));
    HrirSet set;
    ASSERT_EQ(readSofaFile(dir.file("trimmed.sofa"), set), 0);

    for (const auto method : { CustomDesign::magnitudeLs, CustomDesign::classic })
    {
        SCOPED_TRACE(method == CustomDesign::classic ? "classic" : "magnitude LS");
        DecoderFilterDesigner fromWhole, fromTrimmed;
        ASSERT_EQ(fromWhole.design(whole, 48000, 3, method), DecoderFilterDesigner::designed);
        ASSERT_EQ(fromTrimmed.design(set, 48000, 3, method), DecoderFilterDesigner::designed);
        // Both against the whole head's own responses.
        const auto wholeErrors =
            BinauralCheck::evaluate(whole, fromWhole.getFilters(), fromWhole.getLength(), DecoderFilterDesigner::filterStride, 3);
        const auto trimmedErrors =
            BinauralCheck::evaluate(whole, fromTrimmed.getFilters(), fromTrimmed.getLength(), DecoderFilterDesigner::filterStride, 3);
        std::printf("[ measured ] ITD error %.1f us from the whole responses, %.1f us from onsets in Data.Delay\n",
                    wholeErrors.itdMicroseconds, trimmedErrors.itdMicroseconds);
        EXPECT_LT(trimmedErrors.itdMicroseconds, wholeErrors.itdMicroseconds + 20.0);
        EXPECT_LT(trimmedErrors.ildDb, wholeErrors.ildDb + 0.5);
    }
}

// The bounds refuse damaged sets only: every measured set designs at every rate
// and order, by either method, well inside them.
TEST(RealSetDesigns, EveryMeasuredSetPassesTheBoundsWithRoomToSpare)
{
    const auto sets = readRealSets();
    ASSERT_GE(sets.size(), 4u);
    DecoderFilterDesigner designer;
    for (const auto& [name, set] : sets)
    {
        EXPECT_TRUE(hasPlausibleTails(*set)) << name;
        double largest = -100.0;
        for (const auto method : { CustomDesign::magnitudeLs, CustomDesign::classic })
            for (const int rate : { 44100, 48000, 96000, 192000 })
                for (int order = 1; order <= 3; ++order)
                {
                    SCOPED_TRACE(name + " at " + std::to_string(rate) + ", order " + std::to_string(order) +
                                 (method == CustomDesign::classic ? ", classic" : ", magnitude LS"));
                    ASSERT_EQ(designer.design(*set, rate, order, method), DecoderFilterDesigner::designed);
                    largest = std::max(largest, designer.getLargestExcessDb());
                }
        std::printf("[ measured ] %s: largest excess over the built-in set %.1f dB\n", name.c_str(), largest);
        EXPECT_LT(largest, DecoderFilterDesigner::maxExcessDb - 3.0) << name;
    }
}

// A custom set is designed once for each order and kept with its HRIR set: the
// order given to the engine picks the filters that play, at once and as often as
// it changes, each exactly as designed for its order; loading the same set again
// designs nothing, and the kept sets go with their HRIR set.
TEST(CustomDecoderFilters, EveryOrderIsDesignedOnceAndFollowsTheOrderGiven)
{
    // Responses long enough for a bank with a level of larger partitions, whose
    // signal must be cleared when an order plays again.
    ImpulseSet impulses;
    for (int l = 0; l < FilterDesign::numDirections; ++l)
    {
        impulses.peak[(size_t) l] = 20 + (l * 7) % 40;
        impulses.gap[(size_t) l] = 2 + l % 5;
        impulses.rightLouder[(size_t) l] = l % 3 == 0;
    }
    SetBuilder builder = makeImpulseSet(9000, impulses);
    for (int j = 0; j < FilterDesign::numDirections; ++j)
        builder.sample(j, j % 2, 8000 - j * 10) = 0.25f; // a late reflection
    const auto reference = builder.build(48000);

    std::array<EngineTestUtils::FilterSet, 3> designed;
    for (int order = 1; order <= 3; ++order)
    {
        DecoderFilterDesigner designer;
        ASSERT_EQ(designer.design(*reference, 48000, order, CustomDesign::classic), DecoderFilterDesigner::designed);
        auto& set = designed[(size_t) order - 1];
        set = EngineTestUtils::makeZeroFilterSet(designer.getLength());
        for (int ear = 0; ear < 2; ++ear)
            for (int c = 0; c < Ambisonics::tableChannels; ++c)
                std::copy(designer.getFilter(ear, c), designer.getFilter(ear, c) + designer.getLength(), &set.tap(ear, c, 0));
    }
    ASSERT_GT(PartitionLayout::plan(designed[2].length).levelCount, 0);
    // The orders' filters differ (in level at least), so playing the wrong one shows.
    const auto energyOfW = [](const EngineTestUtils::FilterSet& set)
    {
        double sum = 0.0;
        for (int i = 0; i < set.length; ++i)
            sum += (double) set.tap(0, 0, i) * set.tap(0, 0, i);
        return sum;
    };
    ASSERT_GT(std::abs(energyOfW(designed[0]) / energyOfW(designed[2]) - 1.0), 0.01);

    BinauralEngine engine;
    engine.setCustomDesign(CustomDesign::classic);
    const size_t resident = engine.getFilterMemoryBytes();
    engine.setCustomFilterSource(std::make_unique<HrirFilterSource>(builder.build(48000)));
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    const size_t kept = engine.getFilterMemoryBytes();
    EXPECT_GT(kept, resident);

    const auto noise = EngineTestUtils::makeNoise(12000, 16, 9);
    const auto playsOrder = [&](int order)
    {
        SCOPED_TRACE("order " + std::to_string(order));
        engine.setDecoderOrder(order);
        EngineTestUtils::runSilence(engine, 12 * EngineTestUtils::settleSamples, 16);
        EXPECT_EQ(engine.getPlayingDesignOrder(), order);
        const auto out = EngineTestUtils::runEngine(engine, noise, 16, { 700, 64, 512 });
        const auto expected = EngineTestUtils::convolveDirect(noise, 16, designed[(size_t) order - 1], 12000 - EngineTestUtils::latency);
        EXPECT_TRUE(
            EngineTestUtils::matchesReference(out.left, EngineTestUtils::latency, expected[0], 0, 12000 - EngineTestUtils::latency, 1e-4));
        EXPECT_TRUE(
            EngineTestUtils::matchesReference(out.right, EngineTestUtils::latency, expected[1], 0, 12000 - EngineTestUtils::latency, 1e-4));
    };
    for (const int order : { 3, 1, 2, 3, 1 })
        playsOrder(order);
    EXPECT_EQ(engine.getFilterMemoryBytes(), kept);

    // The same set again: nothing to design, nothing to hand over.
    EXPECT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_FALSE(engine.isHandoverPending());
    EXPECT_EQ(engine.tryLoadDecoderFilters(HrirSource::CustomSofa, 48000), 0);

    // A built-in set in between: the kept sets return without a design.
    const std::vector<float> table((size_t) DecoderFilters::tableSize, 0.01f);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::BuiltIn, 48000, table.data()), 0);
    EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
    EXPECT_EQ(engine.getPlayingDesignOrder(), 0);
    EXPECT_EQ(engine.tryLoadDecoderFilters(HrirSource::CustomSofa, 48000), BinauralEngine::designOffThread);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::CustomSofa, 48000), 0);
    EXPECT_TRUE(engine.isHandoverPending());
    EXPECT_EQ(engine.getFilterMemoryBytes(), kept);
    playsOrder(2);
    playsOrder(3);

    // Another HRIR set: the kept sets go once the audio thread has left them.
    engine.setCustomFilterSource(nullptr);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::BuiltIn, 48000, table.data()), 0);
    EngineTestUtils::runSilence(engine, EngineTestUtils::settleSamples, 16);
    ASSERT_EQ(engine.loadDecoderFilters(HrirSource::BuiltIn, 48000, table.data()), 0);
    EXPECT_EQ(engine.getFilterMemoryBytes(), resident);
}
