// The directional model as the engine holds it: the embedded model of the
// built-in head, findNeighbours (against a search of every direction, along
// slow paths, for vectors that are no direction, on small models), and the
// stored form: what it gives back, and damaged files it refuses.

#include "engine/Ambisonics.h"
#include "engine/BuiltInDirectionalHrtfs.h"
#include "engine/DirectionalHrtfsFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double pi = Ambisonics::pi;
using Vector = std::array<double, 3>;

// Directions lie in one flat array of three floats each, so direction d starts at 3 * d; d must be
// in range, as nothing checks it here. The floats widen to double so that the angles below are
// worked out in double.
Vector directionOf(const DirectionalHrtfs& model, int d)
{
    const float* u = model.directions.data() + (size_t) d * 3;
    return { u[0], u[1], u[2] };
}

// Gives degrees from 0 to 180. The vectors need not be of unit length, since the product is
// divided by both lengths, but neither may be zero, which would divide by zero.
double angleBetween(const Vector& a, const Vector& b)
{
    const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double cosine = (a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb);
    // Rounding can carry the cosine of two equal directions just past 1, where acos gives NaN; the
    // clamp keeps it in range.
    return std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / pi;
}

// Three independent normal values have no preferred direction, so scaling them to unit length
// spreads the results evenly over the sphere. Drawing azimuth and elevation evenly instead would
// crowd the poles.
Vector randomDirection(std::mt19937& rng)
{
    std::normal_distribution<double> normal;
    Vector v = { normal(rng), normal(rng), normal(rng) };
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return { v[0] / n, v[1] / n, v[2] / n };
}

// Indices in range, weights finite, not negative, largest first, summing to 1.
void expectValid(const DirectionalHrtfs& model, const DirectionalHrtfs::Neighbours& found)
{
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_GE(found.index[k], 0);
        EXPECT_LT(found.index[k], model.numDirections);
        EXPECT_TRUE(std::isfinite(found.weight[k]));
        EXPECT_GE(found.weight[k], 0.0f);
        // The order of the weights is part of the contract: other tests read weight[0] as the
        // dominant direction and weight[2] as the one that may vanish.
        if (k > 0)
        {
            EXPECT_LE(found.weight[k], found.weight[k - 1]);
        }
        sum += found.weight[k];
    }
    EXPECT_NEAR(sum, 1.0f, 1.0e-5f);
}

// A model of the given directions (azimuth, elevation in degrees), each with a
// flat magnitude of its index + 1.
DirectionalHrtfs makeModel(const std::vector<std::pair<double, double>>& angles, int numFrequencies = 4)
{
    // Azimuth turns from +x towards +y and elevation rises towards +z: { 90, 0 } becomes about (0,
    // 1, 0) with a delay of -1.0e-4, and { 0, 90 } becomes (0, 0, 1) with a delay of 0.
    DirectionalHrtfs model;
    model.numDirections = (int) angles.size();
    model.numFrequencies = numFrequencies;
    model.frequencyStep = 100.0;
    model.highestFrequency = 300.0;
    for (size_t d = 0; d < angles.size(); ++d)
    {
        const double az = angles[d].first * pi / 180.0, el = angles[d].second * pi / 180.0;
        model.directions.insert(model.directions.end(),
                                { (float) (std::cos(el) * std::cos(az)), (float) (std::cos(el) * std::sin(az)), (float) std::sin(el) });
        model.interauralDelays.push_back((float) (-1.0e-4 * std::sin(az)));
        // A direction's values for both ears stand together, 2 * numFrequencies of them, before
        // the next direction's begin. With 4 frequencies, direction 1 fills places 8 to 15 with
        // the value 2.
        for (int i = 0; i < 2 * numFrequencies; ++i)
            model.magnitudes.push_back((float) (d + 1));
    }
    for (int i = 0; i < numFrequencies; ++i)
        model.diffuse.insert(model.diffuse.end(), { 1.0f, 1.0f, 0.5f, -0.25f });
    // The lookup is prepared last, once the directions are in place. The check is an EXPECT
    // because an ASSERT returns without a value and so cannot stand in a function that returns a
    // model.
    EXPECT_TRUE(model.prepareLookup());
    return model;
}

//==============================================================================
TEST(BuiltInDirectionalModel, EmbeddedFileParsesToTheMeasuredHeadsModel)
{
    const auto& model = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(model.isUsable());
    // The count of 2354 is also written into the damage case that finds the delays by offset and
    // into the garbled-stream test, so an embedded model with another grid means changing all of
    // them.
    EXPECT_EQ(model.numDirections, 2354);
    EXPECT_EQ(model.numFrequencies, 129);
    EXPECT_DOUBLE_EQ(model.frequencyStep, 187.5);
    EXPECT_DOUBLE_EQ(model.highestFrequency, 21600.0);
    EXPECT_FALSE(model.triangles.empty()) << "a full-sphere grid is looked up by its triangles";
    EXPECT_LT(BuiltInDirectionalHrtfs::getFileSize(), (size_t) 1000000);
    // One parse for every caller.
    EXPECT_EQ(&BuiltInDirectionalHrtfs::get(), &model);
}

// Feeds each stored direction back in and expects its own index, which holds only while no
// direction occurs twice in the embedded grid. The small models below do have repeats and compare
// angles instead.
TEST(DirectionalLookup, AtAMeasuredDirectionThatDirectionTakesItAll)
{
    const auto& model = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(model.isUsable());
    for (int d = 0; d < model.numDirections; ++d)
    {
        const float* u = model.directions.data() + (size_t) d * 3;
        const auto found = model.findNeighbours(u[0], u[1], u[2]);
        expectValid(model, found);
        ASSERT_EQ(found.index[0], d);
        ASSERT_NEAR(found.weight[0], 1.0f, 1.0e-4f) << d;
    }
}

// Checks the lookup in two independent ways: the weighted corners must add up to a vector along q,
// and a plain search over every direction must rank those corners among the nearest. The first
// alone would also pass for a very large triangle around q.
TEST(DirectionalLookup, TheNeighboursSurroundTheDirectionAndAreAmongTheNearest)
{
    const auto& model = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(model.isUsable());
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20000; ++trial)
    {
        const auto q = randomDirection(rng);
        const auto found = model.findNeighbours((float) q[0], (float) q[1], (float) q[2]);
        expectValid(model, found);
        // The weighted corners point along the direction itself.
        Vector mix = { 0.0, 0.0, 0.0 };
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                mix[(size_t) c] += found.weight[k] * directionOf(model, found.index[k])[(size_t) c];
        // A weighted sum of unit vectors is shorter than 1 when the corners differ, but
        // angleBetween divides by the length, so just the direction of the mix counts.
        ASSERT_LT(angleBetween(mix, q), 0.01) << trial;

        // Every corner with weight lies among the few directions nearest to q
        // (the grid is nearly even; a triangle far away would not).
        std::vector<double> angles;
        for (int d = 0; d < model.numDirections; ++d)
            angles.push_back(angleBetween(directionOf(model, d), q));
        // nth_element reorders what it is given, so it works on a copy; angles must stay in
        // direction order to be indexed by found.index below. Afterwards sorted[7] is the eighth
        // smallest angle, so a corner passes if it is among the eight nearest or ties with the
        // eighth.
        std::vector<double> sorted = angles;
        std::nth_element(sorted.begin(), sorted.begin() + 7, sorted.end());
        for (int k = 0; k < 3; ++k)
        {
            // A corner of zero weight adds nothing to the result, so it may lie anywhere.
            if (found.weight[k] > 0.0f)
            {
                ASSERT_LE(angles[(size_t) found.index[k]], sorted[7]) << trial;
            }
        }
    }
}

// Walks full circles in steps of 0.01 degrees and compares each lookup with the one before it. A
// wrong choice of triangle near an edge can still give valid weights at every single point; it
// shows up as a jump between two neighbouring steps.
TEST(DirectionalLookup, AlongSlowPathsTheInterpolatedMagnitudeNeverJumps)
{
    const auto& model = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(model.isUsable());
    std::mt19937 rng(9);
    constexpr double stepDegrees = 0.01;
    // These are indices into one ear's response and must stay below the model's 129 frequencies.
    const int bins[] = { 10, 40, 60, 90, 110 };
    for (int path = 0; path < 12; ++path)
    {
        // A great circle through two random directions.
        const auto a = randomDirection(rng);
        // Taking from b its part along a leaves b at right angles to a. With b divided by its
        // remaining length nb, cos(t) * a + sin(t) * b / nb is then a unit vector for every t and
        // moves at an even pace round the circle.
        auto b = randomDirection(rng);
        const double along = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        for (size_t c = 0; c < 3; ++c)
            b[c] -= along * a[c];
        const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        std::map<int, float> before;
        std::vector<double> previous;
        // 360 / 0.01 gives 36000 steps, and the end is included, so the last lookup comes back to
        // the starting direction and the closing of the circle is compared too.
        for (int step = 0; step <= (int) (360.0 / stepDegrees); ++step)
        {
            const double t = step * stepDegrees * pi / 180.0;
            const auto found = model.findNeighbours((float) (std::cos(t) * a[0] + std::sin(t) * b[0] / nb),
                                                    (float) (std::cos(t) * a[1] + std::sin(t) * b[1] / nb),
                                                    (float) (std::cos(t) * a[2] + std::sin(t) * b[2] / nb));
            // Keyed by direction, because the same neighbours may come back in another order at
            // the next step. Comparing place by place would take a mere swap of two nearly equal
            // weights for a jump. Weights of an index given more than once are added up.
            std::map<int, float> weights;
            for (int k = 0; k < 3; ++k)
                if (found.weight[k] > 0.0f)
                    weights[found.index[k]] += found.weight[k];
            // Filled ear by ear and bin by bin, ten values in a fixed order, so that entry i can
            // be compared with entry i of the previous step.
            std::vector<double> magnitudes;
            double loudest = 0.0;
            for (int ear = 0; ear < 2; ++ear)
                for (int bin : bins)
                {
                    double m = 0.0;
                    for (const auto& [d, w] : weights)
                    {
                        m += w * model.magnitude(d, ear)[bin];
                        // The largest value among the neighbours at these bins sets the scale of
                        // the limit below, so loud and quiet regions are held to the same relative
                        // change.
                        loudest = std::max(loudest, (double) model.magnitude(d, ear)[bin]);
                    }
                    magnitudes.push_back(m);
                }
            if (! previous.empty())
            {
                // A direction's weight comes and goes gradually.
                double change = 0.0;
                // Adds up the change over the directions of both steps: those present now against
                // their old weight or 0, then those that have gone. From { 1: 0.98, 2: 0.02 } to {
                // 1: 0.99, 3: 0.01 } it is 0.01 + 0.01 + 0.02 = 0.04, which passes; a complete
                // swap of neighbours gives 2. The count comes first because before[d] would insert
                // a missing entry.
                for (const auto& [d, w] : weights)
                    change += std::fabs(w - (before.count(d) != 0 ? before[d] : 0.0f));
                for (const auto& [d, w] : before)
                    change += weights.count(d) != 0 ? 0.0 : w;
                ASSERT_LT(change, 0.05) << "path " << path << " step " << step;
                for (size_t i = 0; i < magnitudes.size(); ++i)
                    ASSERT_LE(std::fabs(magnitudes[i] - previous[i]), 0.05 * loudest) << "path " << path << " step " << step;
            }
            previous = magnitudes;
            before = weights;
        }
    }
}

// Just the form of the result is checked for these vectors, not which direction is chosen, since
// they point nowhere definite or have a length that float arithmetic cannot square.
TEST(DirectionalLookup, VectorsThatAreNoDirectionGiveAValidResult)
{
    const auto& model = BuiltInDirectionalHrtfs::get();
    ASSERT_TRUE(model.isUsable());
    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Squared in float, the largest value overflows to infinity and the smallest becomes 0, so a
    // plain division by the length would yield zeros, infinities or NaN.
    constexpr float largest = std::numeric_limits<float>::max(), tiniest = std::numeric_limits<float>::denorm_min();
    const std::array<float, 3> vectors[] = { { 0, 0, 0 },       { -0.0f, 0, -0.0f },  { nan, 0, 0 },    { 0, nan, 1 },
                                             { nan, nan, nan }, { inf, 0, 0 },        { -inf, inf, 0 }, { largest, largest, 0 },
                                             { tiniest, 0, 0 }, { 1e-30f, 1e-30f, 0 } };
    for (const auto& v : vectors)
        expectValid(model, model.findNeighbours(v[0], v[1], v[2]));

    // A direction stays the direction however long or short its vector.
    const auto unit = model.findNeighbours(0.3f, -0.5f, 0.2f);
    // Squares of components near 1e-30 or 1e30 leave the range of float, while those near 1e-10
    // and 1e10 still fit, so both the ordinary and the extreme case are covered. The weights get a
    // tolerance because the scaling itself rounds each component.
    for (float scale : { 1.0e-30f, 1.0e-10f, 1.0e10f, 1.0e30f })
    {
        const auto scaled = model.findNeighbours(0.3f * scale, -0.5f * scale, 0.2f * scale);
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(scaled.index[k], unit.index[k]) << scale;
            EXPECT_NEAR(scaled.weight[k], unit.weight[k], 1.0e-4f) << scale;
        }
    }
}

//==============================================================================
struct SmallModelCase
{
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    // Azimuth and elevation in degrees, handed to makeModel; the place in the list is the
    // direction's index.
    std::vector<std::pair<double, double>> angles;
    bool triangulated; // the directions surround the listener
};

class SmallModel : public ::testing::TestWithParam<SmallModelCase>
{
};

// Runs the same checks on grids with triangles and on those without, where the lookup has to find
// its neighbours in another way. Random queries also fall far from every stored direction, such as
// below the listener when just the upper half was given.
TEST_P(SmallModel, EveryDirectionFindsValidNeighboursAndMeasuredOnesThemselves)
{
    const auto& c = GetParam();
    const auto model = makeModel(c.angles);
    ASSERT_TRUE(model.isUsable());
    EXPECT_EQ(! model.triangles.empty(), c.triangulated);
    for (int d = 0; d < model.numDirections; ++d)
    {
        const float* u = model.directions.data() + (size_t) d * 3;
        const auto found = model.findNeighbours(u[0], u[1], u[2]);
        expectValid(model, found);
        // This direction, or one measured twice at the same place.
        EXPECT_LT(angleBetween(directionOf(model, found.index[0]), directionOf(model, d)), 1.0e-3) << d;
        // Where two entries share one place, one of them must still take nearly all the weight; a
        // split of a half each would fail here.
        EXPECT_GT(found.weight[0], 0.99f);
    }
    std::mt19937 rng(3);
    for (int trial = 0; trial < 2000; ++trial)
    {
        const auto q = randomDirection(rng);
        expectValid(model, model.findNeighbours((float) q[0], (float) q[1], (float) q[2]));
    }
}

// The first five sets leave the listener outside or on the border of the body their directions
// span: a ring lies in one plane, and the upper half has nothing below it. The others enclose the
// listener. SquareRings adds squares whose four corners lie in one plane and can be cut along
// either diagonal.
INSTANTIATE_TEST_SUITE_P(
    Models, SmallModel,
    ::testing::Values(SmallModelCase{ "OneDirection", { { 30, 10 } }, false },
                      SmallModelCase{ "TwoDirections", { { 0, 0 }, { 90, 0 } }, false },
                      SmallModelCase{ "ThreeDirections", { { 0, 0 }, { 120, 0 }, { 240, 0 } }, false },
                      SmallModelCase{ "OneRing", { { 0, 0 }, { 60, 0 }, { 120, 0 }, { 180, 0 }, { 240, 0 }, { 300, 0 } }, false },
                      SmallModelCase{ "UpperHalfOnly", { { 0, 0 }, { 90, 0 }, { 180, 0 }, { 270, 0 }, { 0, 90 }, { 45, 45 } }, false },
                      SmallModelCase{ "Octahedron", { { 0, 0 }, { 90, 0 }, { 180, 0 }, { 270, 0 }, { 0, 90 }, { 0, -90 } }, true },
                      SmallModelCase{
                          "RepeatedDirections", { { 0, 0 }, { 0, 0 }, { 90, 0 }, { 180, 0 }, { 270, 0 }, { 0, 90 }, { 0, -90 } }, true },
                      SmallModelCase{ "SquareRings",
                                      { { 0, -45 },
                                        { 90, -45 },
                                        { 180, -45 },
                                        { 270, -45 },
                                        { 0, 0 },
                                        { 90, 0 },
                                        { 180, 0 },
                                        { 270, 0 },
                                        { 45, 45 },
                                        { 135, 45 },
                                        { 225, 45 },
                                        { 315, 45 },
                                        { 0, 90 } },
                                      true }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DirectionalLookup, BetweenThreeCornersTheWeightsAreWhereTheDirectionPasses)
{
    // The octahedron's face between +x, +y and +z: at its centre each corner
    // counts a third, on the edge between +x and +y the third corner none.
    const auto model = makeModel({ { 0, 0 }, { 90, 0 }, { 180, 0 }, { 270, 0 }, { 0, 90 }, { 0, -90 } });
    // The vector has length sqrt(3), not 1; its three equal parts alone ask for equal weights.
    const auto centre = model.findNeighbours(1.0f, 1.0f, 1.0f);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(centre.weight[k], 1.0f / 3.0f, 1.0e-5f);
    // At the centre the three weights are equal but for rounding, so their order is open and the
    // indices are sorted before the comparison. 0, 1 and 4 are the places of +x, +y and +z in the
    // list above.
    std::vector<int> corners(centre.index, centre.index + 3);
    std::sort(corners.begin(), corners.end());
    EXPECT_EQ(corners, (std::vector<int>{ 0, 1, 4 }));

    // This direction lies on the border of the faces towards +z and -z, and either may be found.
    // So the test looks at the weights alone, not at the third index; the vanishing weight is last
    // because weights come largest first.
    const auto edge = model.findNeighbours(1.0f, 1.0f, 0.0f);
    EXPECT_NEAR(edge.weight[0], 0.5f, 1.0e-5f);
    EXPECT_NEAR(edge.weight[1], 0.5f, 1.0e-5f);
    EXPECT_NEAR(edge.weight[2], 0.0f, 1.0e-6f);
}

//==============================================================================
// Stored and read back: counts, arrays and every magnitude within half a step.
void expectReadBack(const DirectionalHrtfs& model)
{
    // Counts, directions, delays and the diffuse values must come back exactly equal, so they may
    // not be rounded in storage. Magnitudes alone are rounded, to steps in decibels, and are
    // therefore compared on that scale.
    const auto bytes = DirectionalHrtfsFile::write(model);
    ASSERT_FALSE(bytes.empty());
    const auto back = DirectionalHrtfsFile::read(bytes.data(), bytes.size());
    ASSERT_TRUE(back.isUsable());
    EXPECT_EQ(back.numDirections, model.numDirections);
    EXPECT_EQ(back.numFrequencies, model.numFrequencies);
    EXPECT_EQ(back.frequencyStep, model.frequencyStep);
    EXPECT_EQ(back.highestFrequency, model.highestFrequency);
    EXPECT_EQ(back.directions, model.directions);
    EXPECT_EQ(back.interauralDelays, model.interauralDelays);
    EXPECT_EQ(back.diffuse, model.diffuse);
    ASSERT_EQ(back.magnitudes.size(), model.magnitudes.size());
    // The ceiling is 32767 steps, the largest signed 16-bit number, expressed in decibels.
    const double floorDb = DirectionalHrtfsFile::floorDb, ceilingDb = 32767.0 / DirectionalHrtfsFile::stepsPerDb;
    for (size_t i = 0; i < model.magnitudes.size(); ++i)
    {
        // The logarithm of 0 is not finite, so silence is expected at the floor, like any level
        // below it. It therefore reads back as a very small positive magnitude, not as 0.
        const double expected =
            model.magnitudes[i] > 0.0f ? std::clamp(20.0 * std::log10(model.magnitudes[i]), floorDb, ceilingDb) : floorDb;
        // Rounding to the nearest step is off by half a step at most; the extra 1.0e-4 dB leaves
        // room for the float the magnitude is returned in.
        ASSERT_NEAR(20.0 * std::log10(back.magnitudes[i]), expected, 0.5 / DirectionalHrtfsFile::stepsPerDb + 1.0e-4) << i;
    }
}

TEST(DirectionalHrtfsFile, MagnitudesOfAnySizeReadBackWithinHalfAStep)
{
    auto model = makeModel({ { 0, 0 }, { 90, 0 }, { 180, 0 }, { 270, 0 }, { 0, 90 }, { 0, -90 }, { 45, 30 } }, 300);
    std::mt19937 rng(13);
    std::uniform_real_distribution<double> levelDb(-150.0, 140.0);
    for (size_t i = 0; i < model.magnitudes.size(); ++i)
    {
        // Silence, values below the floor and above the ceiling, and jumps of
        // the whole range from one frequency to the next (the escape codes).
        const size_t k = i % 300;
        // k is the frequency within one ear's response of 300. Places 0 to 2 are silent, 3 to 39
        // are random levels from -150 to 140 dB, and 40 to 199 alternate between 1.0e-7 (-140 dB)
        // and 1.0e6 (120 dB).
        model.magnitudes[i] = k < 3 ? 0.0f : k < 40 ? (float) std::pow(10.0, levelDb(rng) / 20.0) : k % 2 == 0 ? 1.0e-7f : 1.0e6f;
        // The rest replaces the alternation with a smooth slope, from 1.200 at 200 to 1.299 at
        // 299, so that very small differences between neighbours are stored as well as very large
        // ones.
        if (k >= 200)
            model.magnitudes[i] = (float) (1.0 + 0.001 * (double) k);
    }
    expectReadBack(model);
    expectReadBack(BuiltInDirectionalHrtfs::get());
}

TEST(DirectionalHrtfsFile, ModelsThatAreNotUsableAreNotStored)
{
    auto model = makeModel({ { 0, 0 }, { 90, 0 } });
    // Set after makeModel has prepared the lookup, so write has to notice it by itself. One bad
    // value among the sixteen must be enough to refuse the whole model.
    model.magnitudes[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(DirectionalHrtfsFile::write(model).empty());
    EXPECT_TRUE(DirectionalHrtfsFile::write(DirectionalHrtfs{}).empty());
}

//==============================================================================
std::vector<uint8_t> embeddedBytes()
{
    // Each call returns a fresh copy, so one case's damage reaches neither the embedded data nor
    // the next case.
    return std::vector<uint8_t>(BuiltInDirectionalHrtfs::getFileData(),
                                BuiltInDirectionalHrtfs::getFileData() + BuiltInDirectionalHrtfs::getFileSize());
}

// After a change to the bytes past the checksum, the checksum made to match
// again: only the reader's own checks stand between the change and the model.
void resealChecksum(std::vector<uint8_t>& bytes)
{
    // The checksum sits in bytes 16 to 19, lowest byte first, and covers byte 20 to the end. There
    // must be at least 20 bytes, or the length would wrap round. Call it after the last change,
    // since any later one past byte 20 makes it stale.
    const uint32_t crc = DirectionalHrtfsFile::checksum(bytes.data() + 20, bytes.size() - 20);
    for (int b = 0; b < 4; ++b)
        bytes[16 + (size_t) b] = (uint8_t) (crc >> (8 * b));
}

// Writes the lowest byte first, so 128 becomes 80 00 00 00 in hexadecimal. It needs four bytes
// from at onwards and leaves the checksum as it was.
void setU32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int b = 0; b < 4; ++b)
        bytes[at + (size_t) b] = (uint8_t) (value >> (8 * b));
}

struct DamageCase
{
    const char* name;
    // A plain function pointer, so the cases can use only lambdas that capture nothing. It edits
    // the bytes in place and may change their number.
    void (*damage)(std::vector<uint8_t>&);
};

class DamagedFile : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(DamagedFile, IsRefused)
{
    auto bytes = embeddedBytes();
    // The untouched bytes must load first; otherwise a reader that refuses everything would pass
    // each case.
    ASSERT_TRUE(DirectionalHrtfsFile::read(bytes.data(), bytes.size()).isUsable());
    GetParam().damage(bytes);
    const auto model = DirectionalHrtfsFile::read(bytes.data(), bytes.size());
    EXPECT_FALSE(model.isUsable());
    // A refusal must hand back an empty model, not one filled up to the point where the damage was
    // found.
    EXPECT_EQ(model.numDirections, 0);
    EXPECT_TRUE(model.magnitudes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFile,
    ::testing::Values(
        DamageCase{ "Empty", [](std::vector<uint8_t>& b) { b.clear(); } },
        DamageCase{ "OneByte", [](std::vector<uint8_t>& b) { b.resize(1); } },
        DamageCase{ "HeaderOnly", [](std::vector<uint8_t>& b) { b.resize(DirectionalHrtfsFile::headerSize); } },
        DamageCase{ "CutInHalf", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); } },
        DamageCase{ "LastByteMissing", [](std::vector<uint8_t>& b) { b.pop_back(); } },
        DamageCase{ "ByteAppended", [](std::vector<uint8_t>& b) { b.push_back(0); } },
        DamageCase{ "WrongMagic", [](std::vector<uint8_t>& b) { b[0] = 'X'; } },
        DamageCase{ "LaterVersion", [](std::vector<uint8_t>& b) { b[8] = 2; } },
        DamageCase{ "ChecksumChanged", [](std::vector<uint8_t>& b) { b[17] ^= 0x10; } },
        DamageCase{ "BitFlippedInTheDirections", [](std::vector<uint8_t>& b) { b[DirectionalHrtfsFile::headerSize + 5] ^= 0x04; } },
        DamageCase{ "BitFlippedInTheMagnitudes", [](std::vector<uint8_t>& b) { b[b.size() - 1000] ^= 0x01; } },
        DamageCase{ "SizeClaimedTooLarge",
                    [](std::vector<uint8_t>& b)
                    {
                        // The claimed size is raised by 4 and four bytes are then appended, so
                        // claim and real size agree. What remains wrong is that the counts and the
                        // stream length in the header do not account for the extra bytes.
                        setU32(b, 12, (uint32_t) b.size() + 4);
                        b.insert(b.end(), 4, 0);
                        resealChecksum(b);
                    } },
        DamageCase{ "DirectionCountBeyondTheLimit",
                    [](std::vector<uint8_t>& b)
                    {
                        // At 12 bytes a direction, this count would wrap round in 32-bit
                        // arithmetic, and as a signed number it is -1.
                        setU32(b, 20, 0xffffffffu);
                        resealChecksum(b);
                    } },
        DamageCase{ "FrequencyCountChangedResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        setU32(b, 24, 128);
                        resealChecksum(b);
                    } },
        DamageCase{ "StreamLengthChangedResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        // The stream runs to the end of the file, so a length of 12 no longer fits
                        // the counts and the file size.
                        setU32(b, 52, 12);
                        resealChecksum(b);
                    } },
        DamageCase{ "DirectionNotOfUnitLengthResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        const float twice = 2.0f;
                        std::memcpy(&b[DirectionalHrtfsFile::headerSize], &twice, 4);
                        resealChecksum(b);
                    } },
        DamageCase{ "DelayThatIsNoNumberResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        const float nan = std::numeric_limits<float>::quiet_NaN();
                        // Skips the directions, 2354 times three floats of 4 bytes, then two
                        // delays of 4 bytes, so the NaN replaces the third delay.
                        std::memcpy(&b[DirectionalHrtfsFile::headerSize + 12 * 2354 + 8], &nan, 4);
                        resealChecksum(b);
                    } },
        DamageCase{ "StreamCutResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        // File size and stream length are both lowered by 100, so every length in
                        // the header agrees with the bytes. Only decoding the stream can show that
                        // it ends too early.
                        b.resize(b.size() - 100);
                        setU32(b, 12, (uint32_t) b.size());
                        const uint32_t stream = (uint32_t) b[52] | (uint32_t) b[53] << 8 | (uint32_t) b[54] << 16 | (uint32_t) b[55] << 24;
                        setU32(b, 52, stream - 100);
                        resealChecksum(b);
                    } },
        DamageCase{ "FirstResponseRefersForwardResealed",
                    [](std::vector<uint8_t>& b)
                    {
                        // The first response's mode bits: 1 would take a reference, of which it has none.
                        const size_t stream = b.size() - ((size_t) b[52] | (size_t) b[53] << 8 | (size_t) b[54] << 16 | (size_t) b[55] << 24);
                        // The mode is the lowest two bits of the stream's first byte; the other
                        // six stay as they are, so 0xA6 becomes 0xA5.
                        b[stream] = (uint8_t) ((b[stream] & ~3u) | 1u);
                        resealChecksum(b);
                    } }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(DirectionalHrtfsFile, GarbledStreamsResealedGiveAUsableModelOrNone)
{
    // Random changes the checksum no longer sees: the stream may still decode
    // (to other magnitudes), but never to a model that is not usable, and
    // never reads past its end.
    const auto original = embeddedBytes();
    // The stream is the last part of the file, so its start is the file size less the length held
    // in bytes 52 to 55. Changes from there on leave the header and the arrays intact.
    const size_t stream =
        original.size() - ((size_t) original[52] | (size_t) original[53] << 8 | (size_t) original[54] << 16 | (size_t) original[55] << 24);
    // The generator's numbers are fixed by the standard, but how a distribution maps them is not,
    // so another standard library may garble other positions.
    std::mt19937 rng(17);
    int refused = 0;
    for (int trial = 0; trial < 60; ++trial)
    {
        auto bytes = original;
        std::uniform_int_distribution<size_t> position(stream, bytes.size() - 1);
        // Makes one to five changes, 1 + trial % 5, so trial 7 makes three. Positions may repeat,
        // and a new byte may equal the old one.
        for (int change = 0; change < 1 + trial % 5; ++change)
            bytes[position(rng)] = (uint8_t) rng();
        resealChecksum(bytes);
        const auto model = DirectionalHrtfsFile::read(bytes.data(), bytes.size());
        if (! model.isUsable())
        {
            ++refused;
            EXPECT_EQ(model.numDirections, 0);
        }
        else
        {
            // The direction count stands in the header, which was not touched, so a model that
            // still decodes must have all its directions.
            EXPECT_EQ(model.numDirections, 2354);
        }
    }
    // A changed unary part throws the codes after it out of step, which shows.
    EXPECT_GT(refused, 0);
}
} // namespace
