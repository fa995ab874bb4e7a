#include "tests/support/EngineTestUtils.h"

#include "engine/BinauralEngine.h"
#include "engine/SoundFieldRotator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace EngineTestUtils;

//==============================================================================
// Loads and setters on another thread while audio runs
//
// Every filter set carries a signature. Set s has one tap per partition, at the same
// offset code(s) in every partition, ear and channel (codes are distinct for all
// sets of a run, and lie in 64..448), with a positive amplitude for the left ear and
// a negative one for the right, each drawn per (set, ear, channel, partition).
// The input has one impulse at the start of every partition, on every channel that
// carries signal, with a positive amplitude drawn per (channel, partition).
//
// So each partition step puts one spike per ear into its own output partition, at
// offset code(s) of the set in use, and nothing into the next one. With the sets and
// the input known, the output partition of step p is fully predicted by which set is
// active and when it took over (the delay line restarts then):
//   - no take-over: one spike at code(s) of amplitude sum_k sum_{m, p-m >= r} a(s,e,k,m) x_k(p-m);
//   - take-over from s to n: the old spike times (1 - code(s)/512) and a new spike at
//     code(n) of (code(n)/512) * sum_k a(n,e,k,0) x_k(p); a silent set has no spike.
// A bank mixing partitions, ears or channels of different sets, or a partition count
// of another set, shows spikes at a second offset or with the wrong amplitude.
namespace
{
constexpr int numLoads = 300;
constexpr int firstCode = 64;
constexpr int numCodes = 385; // 64..448, distinct for all 300 sets
constexpr int firstImpulsePartition = settleSamples / partitionSize;

uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

double hash01(uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    const uint64_t h = mix(mix(mix(mix(a) ^ b) ^ c) ^ d);
    return (double) (h >> 11) * (1.0 / 9007199254740992.0);
}

struct SignatureSet
{
    bool silent = false;
    int partitions = 0;
    int code = 0;
    int length = 0;
    std::vector<float> amplitudes; // [(ear * 16 + channel) * partitions + partition]

    float amplitude(int ear, int channel, int partition) const
    {
        return amplitudes[(size_t) ((ear * numChannels + channel) * partitions + partition)];
    }
};

SignatureSet makeSignatureSet(int s)
{
    static const int partitionPattern[] = { 1, 2, 3, 5, 8, 2 };
    SignatureSet set;
    set.silent = s % 11 == 5;
    set.code = firstCode + (s * 37) % numCodes;
    if (set.silent)
        return set;

    set.partitions = s % 40 == 17 ? DecoderFilters::maxPartitions : partitionPattern[s % 6];
    set.length = (set.partitions - 1) * partitionSize + set.code + 1 + s % 7; // last partition partial
    set.amplitudes.resize((size_t) (2 * numChannels * set.partitions));
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < numChannels; ++k)
            for (int m = 0; m < set.partitions; ++m)
                set.amplitudes[(size_t) ((e * numChannels + k) * set.partitions + m)] =
                    (float) ((e == 0 ? 1.0 : -1.0) * (0.5 + 0.5 * hash01((uint64_t) s, (uint64_t) e, (uint64_t) k, (uint64_t) m)));
    return set;
}

// Writes the set's taps with stride maxFilterLength into taps (all zero outside the spikes).
void writeTaps(const SignatureSet& set, std::vector<float>& taps, int& previousLength)
{
    const int stride = DecoderFilters::maxFilterLength;
    for (int f = 0; f < 2 * numChannels; ++f)
        std::fill(taps.begin() + (ptrdiff_t) f * stride, taps.begin() + (ptrdiff_t) f * stride + previousLength, 0.0f);
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < numChannels; ++k)
            for (int m = 0; m < set.partitions; ++m)
                taps[(size_t) (e * numChannels + k) * stride + (size_t) (m * partitionSize + set.code)] = set.amplitude(e, k, m);
    previousLength = set.length;
}

struct InputPlan
{
    bool allChannels;

    // Impulse amplitude on channel k at the start of partition q.
    double at(int k, int q) const
    {
        if (q < firstImpulsePartition || (! allChannels && k != 0))
            return 0.0;
        return 0.5 + 0.5 * hash01((uint64_t) q, (uint64_t) k, 7, 11);
    }
};

// Follows the output partition by partition and tells whether it is what whole sets
// (and legal take-overs between them) produce.
class SignatureChecker
{
public:
    SignatureChecker(const std::vector<SignatureSet>& setsToUse, InputPlan inputPlan, int firstSet)
        : sets(setsToUse), plan(inputPlan), current(firstSet), restart(firstImpulsePartition)
    {
        for (int s = 0; s < (int) sets.size(); ++s)
            if (! sets[(size_t) s].silent)
                setWithCode[(size_t) (sets[(size_t) s].code - firstCode)] = s;
    }

    // The 512 output samples of partition step p. loadsStarted: sets [0, loadsStarted)
    // may have been published. Returns false and fills failure on a mismatch.
    bool check(int p, const float* left, const float* right, int loadsStarted)
    {
        const float* ears[2] = { left, right };
        std::vector<int> spikes[2];
        for (int e = 0; e < 2; ++e)
            spikes[e] = findSpikes(ears[e]);
        if (spikes[0] != spikes[1])
            return fail(p, "the ears show spikes at different offsets");

        const std::vector<int>& at = spikes[0];
        const SignatureSet& active = sets[(size_t) current];

        if (active.silent)
        {
            if (at.empty())
                return true;
            if (at.size() != 1)
                return fail(p, "more than one spike after a silent set");
            const int next = takenSet(at[0], loadsStarted);
            if (next < 0)
                return fail(p, "spike at offset " + std::to_string(at[0]) + " that no newer loaded set has");
            for (int e = 0; e < 2; ++e)
                if (! near(ears[e][at[0]], fadeIn(at[0]) * amplitudeOf(next, e, p, p)))
                    return fail(p, "fade-in from silence of the wrong amplitude", ears[e][at[0]],
                                fadeIn(at[0]) * amplitudeOf(next, e, p, p));
            takeOver(next, p);
            return true;
        }

        const int code = active.code;
        if (at.size() == 1 && at[0] == code)
        {
            bool same = true, fadedToSilence = true;
            for (int e = 0; e < 2; ++e)
            {
                const double old = amplitudeOf(current, e, p, restart);
                same = same && near(ears[e][code], old);
                fadedToSilence = fadedToSilence && near(ears[e][code], fadeOut(code) * old);
            }
            if (same)
                return true;
            if (! fadedToSilence)
                return fail(p, "spike of the active set with the wrong amplitude", ears[0][code], amplitudeOf(current, 0, p, restart));
            int silentSet = -1;
            for (int s = current + 1; s < loadsStarted && silentSet < 0; ++s)
                if (sets[(size_t) s].silent)
                    silentSet = s;
            if (silentSet < 0)
                return fail(p, "faded out with no newer silent set loaded");
            takeOver(silentSet, p);
            return true;
        }

        if (at.size() == 2 && (at[0] == code || at[1] == code))
        {
            const int newCode = at[0] == code ? at[1] : at[0];
            const int next = takenSet(newCode, loadsStarted);
            if (next < 0)
                return fail(p, "second spike at offset " + std::to_string(newCode) + " that no newer loaded set has");
            for (int e = 0; e < 2; ++e)
            {
                const double old = fadeOut(code) * amplitudeOf(current, e, p, restart);
                const double incoming = fadeIn(newCode) * amplitudeOf(next, e, p, p);
                if (! near(ears[e][code], old))
                    return fail(p, "fade-out of the old set with the wrong amplitude", ears[e][code], old);
                if (! near(ears[e][newCode], incoming))
                    return fail(p, "fade-in of the new set with the wrong amplitude", ears[e][newCode], incoming);
            }
            takeOver(next, p);
            return true;
        }

        std::ostringstream text;
        text << "spikes at";
        for (const int i : at)
            text << " " << i;
        text << " while set " << current << " (offset " << code << ") is active";
        return fail(p, text.str());
    }

    std::string failure;
    int takeOvers = 0;
    int partitionsChecked = 0;

private:
    static double fadeOut(int offset) { return 1.0 - offset / 512.0; }
    static double fadeIn(int offset) { return offset / 512.0; }

    static bool near(double actual, double expected) { return std::abs(actual - expected) <= 2.0e-4 * std::max(std::abs(expected), 0.01); }

    static std::vector<int> findSpikes(const float* samples)
    {
        float peak = 0.0f;
        for (int i = 0; i < partitionSize; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        const float threshold = std::max(3.0e-5f * peak, 1.0e-6f);
        std::vector<int> at;
        for (int i = 0; i < partitionSize; ++i)
            if (std::abs(samples[i]) > threshold)
                at.push_back(i);
        return at;
    }

    // The newer, already loaded, non-silent set with this offset, or -1.
    int takenSet(int code, int loadsStarted) const
    {
        if (code < firstCode || code >= firstCode + numCodes)
            return -1;
        const int s = setWithCode[(size_t) (code - firstCode)];
        return (s > current && s < loadsStarted) ? s : -1;
    }

    double amplitudeOf(int s, int ear, int p, int restartedAt) const
    {
        const SignatureSet& set = sets[(size_t) s];
        double sum = 0.0;
        for (int k = 0; k < numChannels; ++k)
            for (int m = 0; m < set.partitions && p - m >= restartedAt; ++m)
                sum += (double) set.amplitude(ear, k, m) * plan.at(k, p - m);
        return sum;
    }

    void takeOver(int s, int p)
    {
        current = s;
        restart = p;
        ++takeOvers;
    }

    bool fail(int p, const std::string& what, double got = 0.0, double expected = 0.0)
    {
        std::ostringstream text;
        text << "partition step " << p << ": " << what;
        if (got != 0.0 || expected != 0.0)
            text << " (got " << got << ", expected " << expected << ")";
        failure = text.str();
        return false;
    }

    const std::vector<SignatureSet>& sets;
    InputPlan plan;
    std::array<int, numCodes> setWithCode{};
    int current;
    int restart;
};

struct ConcurrencyCase
{
    const char* name;
    bool allChannels; // input on all 16 channels, or on channel 0 only
    bool anyRotation; // setters move to arbitrary angles, or only by whole turns
};

class EngineConcurrencyTest : public ::testing::TestWithParam<ConcurrencyCase>
{
};
} // namespace

// A loader thread publishes 300 signature sets (some silent, some of 100 partitions)
// at irregular intervals, in bursts too, and moves the rotation setters, while this
// thread processes audio in blocks of every size. Every output partition must be one
// that whole sets and legal take-overs produce. With input on channel 0 only, the
// rotation may turn freely (W is never rotated); with input on every channel, the
// setters only move by whole turns, which leaves the field where it is.
TEST_P(EngineConcurrencyTest, LoadsAndSettersNeverTearAFilterBank)
{
    const ConcurrencyCase& c = GetParam();
    const InputPlan plan{ c.allChannels };

    std::vector<SignatureSet> sets;
    for (int s = 0; s < numLoads; ++s)
        sets.push_back(makeSignatureSet(s));
    ASSERT_FALSE(sets[0].silent);

    auto engine = std::make_unique<BinauralEngine>();
    const int stride = DecoderFilters::maxFilterLength;
    std::vector<float> taps((size_t) 2 * numChannels * stride, 0.0f);
    int writtenLength = 0;
    writeTaps(sets[0], taps, writtenLength);
    ASSERT_EQ(engine->loadFilterSet(taps.data(), sets[0].length, stride), 0);
    runSilence(*engine, settleSamples, numChannels);

    std::atomic<int> loadsStarted{ 1 };
    std::atomic<bool> loaderDone{ false }, stop{ false };

    std::thread loader(
        [&]
        {
            std::mt19937 rng(17);
            std::uniform_real_distribution<float> anyTurn(-0.5f, 0.5f);
            std::uniform_int_distribution<int> wholeTurns(-1, 1), pause(0, 600);
            for (int s = 1; s < numLoads && ! stop.load(); ++s)
            {
                writeTaps(sets[(size_t) s], taps, writtenLength);
                loadsStarted.store(s + 1, std::memory_order_release);
                engine->loadFilterSet(taps.data(), sets[(size_t) s].silent ? 0 : sets[(size_t) s].length, stride);

                for (int i = 0; i < 3; ++i)
                {
                    if (c.anyRotation)
                    {
                        engine->setYaw(anyTurn(rng));
                        engine->setPitch(anyTurn(rng));
                        engine->setRoll(anyTurn(rng));
                    }
                    else
                    {
                        engine->setYaw((float) wholeTurns(rng));
                        engine->setPitch((float) wholeTurns(rng));
                        engine->setRoll((float) wholeTurns(rng));
                        engine->setWidth(1.0f);
                    }
                }
                if (s % 4 != 0) // every fourth load follows the previous one at once
                    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
            }
            loaderDone.store(true);
        });

    SignatureChecker checker(sets, plan, 0);
    std::vector<std::vector<float>> input((size_t) numChannels, std::vector<float>((size_t) BinauralEngine::maxBlockSize, 0.0f));
    std::array<const float*, numChannels> inputs{};
    for (int k = 0; k < numChannels; ++k)
        inputs[(size_t) k] = input[(size_t) k].data();
    std::vector<float> left((size_t) BinauralEngine::maxBlockSize), right((size_t) BinauralEngine::maxBlockSize);
    std::vector<float> heardLeft, heardRight; // output not checked yet
    int64_t position = settleSamples;         // engine time of the next input sample
    int64_t heardFrom = settleSamples;        // engine time of heardLeft[0]

    std::mt19937 rng(23);
    const int blockSizes[] = { 1, 37, 64, 500, 512, 700, 3000, 8192 };
    std::uniform_int_distribution<int> pickBlock(0, 7);
    int partitionsAfterLoader = 0;

    while (checker.failure.empty() && partitionsAfterLoader < 2 * DecoderFilters::maxPartitions + 10)
    {
        const int n = blockSizes[pickBlock(rng)];
        for (auto& channel : input)
            std::fill(channel.begin(), channel.begin() + n, 0.0f);
        for (int64_t t = ((position + partitionSize - 1) / partitionSize) * partitionSize; t < position + n; t += partitionSize)
            for (int k = 0; k < numChannels; ++k)
                input[(size_t) k][(size_t) (t - position)] = (float) plan.at(k, (int) (t / partitionSize));

        const bool loaderFinished = loaderDone.load();
        engine->process(inputs.data(), left.data(), right.data(), numChannels, n);
        position += n;
        const int loads = loadsStarted.load(std::memory_order_acquire);

        heardLeft.insert(heardLeft.end(), left.begin(), left.begin() + n);
        heardRight.insert(heardRight.end(), right.begin(), right.begin() + n);
        size_t used = 0;
        while (heardLeft.size() - used >= (size_t) partitionSize && checker.failure.empty())
        {
            // Output samples [512 (p + 1), 512 (p + 2)) come from partition step p.
            const int step = (int) (heardFrom / partitionSize) - 1;
            if (step >= firstImpulsePartition)
            {
                checker.check(step, heardLeft.data() + used, heardRight.data() + used, loads);
                ++checker.partitionsChecked;
                if (loaderFinished)
                    ++partitionsAfterLoader;
            }
            used += partitionSize;
            heardFrom += partitionSize;
        }
        heardLeft.erase(heardLeft.begin(), heardLeft.begin() + (ptrdiff_t) used);
        heardRight.erase(heardRight.begin(), heardRight.begin() + (ptrdiff_t) used);
    }

    stop.store(true);
    loader.join();

    EXPECT_EQ(checker.failure, "");
    EXPECT_GE(checker.partitionsChecked, 2 * DecoderFilters::maxPartitions);
    EXPECT_GT(checker.takeOvers, 10);
}

INSTANTIATE_TEST_SUITE_P(Inputs, EngineConcurrencyTest,
                         ::testing::Values(ConcurrencyCase{ "ChannelZeroAnyRotation", false, true },
                                           ConcurrencyCase{ "AllChannelsWholeTurns", true, false }),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

//==============================================================================
// Setters on two threads while the audio thread rotates

namespace
{
// Rotation in x, y, z read from a first-order block (rows and columns Y, Z, X).
std::array<std::array<double, 3>, 3> rotationOfFirstOrderBlock(const float* block)
{
    const int index[3] = { 2, 0, 1 }; // x, y, z -> position in Y, Z, X
    std::array<std::array<double, 3>, 3> r{};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            r[(size_t) a][(size_t) b] = block[index[a] * 3 + index[b]];
    return r;
}

Vec3 apply(const std::array<std::array<double, 3>, 3>& r, const Vec3& d)
{
    return { r[0][0] * d.x + r[0][1] * d.y + r[0][2] * d.z, r[1][0] * d.x + r[1][1] * d.y + r[1][2] * d.z,
             r[2][0] * d.x + r[2][1] * d.y + r[2][2] * d.z };
}
} // namespace

// Two threads move yaw, pitch and roll at random while this thread rotates audio and
// reads the targets: every target block stays orthonormal (a cos/sin pair of two
// different angles would not be), and the three blocks read together rotate the
// harmonics of a direction consistently (no block of an older generation).
TEST(RotatorConcurrencyTest, TargetsStayConsistentRotationsWhileSettersRun)
{
    SoundFieldRotator rotator;
    // The setters run until the checker has seen enough whole generations, so the
    // test samples the same amount of contention however the threads are scheduled.
    std::atomic<bool> stop{ false };
    auto setterThread = [&rotator, &stop](uint32_t seed, bool yawAndPitch)
    {
        return std::thread(
            [&rotator, &stop, seed, yawAndPitch]
            {
                std::mt19937 rng(seed);
                std::uniform_real_distribution<float> turn(-0.5f, 0.5f);
                for (int i = 0; ! stop.load(); ++i)
                {
                    if (yawAndPitch)
                    {
                        rotator.setYaw(turn(rng));
                        rotator.setPitch(turn(rng));
                    }
                    else
                        rotator.setRoll(turn(rng));
                    if (i % 16 == 0)
                        std::this_thread::yield();
                }
            });
    };
    std::thread first = setterThread(1, true), second = setterThread(2, false);

    const int n = 64;
    const Stream in = makeNoise(n, numChannels, 3);
    Stream out(n);
    const auto inputs = in.from(0);
    std::array<float*, numChannels> outputs{};
    for (int k = 0; k < numChannels; ++k)
        outputs[(size_t) k] = out.samples[(size_t) k].data();

    const Vec3 probes[] = { directionFromAngles(0.3, 0.2), directionFromAngles(-2.0, -0.7) };
    int rounds = 0, consistentRounds = 0;
    std::string failure;
    const int wanted = 200;
    while (consistentRounds < wanted && rounds < 10000000 && failure.empty())
    {
        for (int k = 1; k < numChannels; ++k)
            std::fill(out.samples[(size_t) k].begin(), out.samples[(size_t) k].end(), 0.0f);
        rotator.applyRotation(inputs.data(), outputs.data(), numChannels, n);

        std::array<std::vector<float>, 4> blocks;
        for (int order = 1; order <= 3; ++order)
            blocks[(size_t) order].assign(rotator.getTargetBlock(order),
                                          rotator.getTargetBlock(order) + blockSize(order) * blockSize(order));
        const float* again = rotator.getTargetBlock(1);
        const bool oneGeneration = std::equal(blocks[1].begin(), blocks[1].end(), again);
        ++rounds;

        for (int order = 1; order <= 3 && failure.empty(); ++order)
        {
            const int size = blockSize(order);
            const float* b = blocks[(size_t) order].data();
            for (int i = 0; i < size; ++i)
                for (int j = 0; j < size; ++j)
                {
                    double dot = 0.0;
                    for (int x = 0; x < size; ++x)
                        dot += (double) b[i * size + x] * b[j * size + x];
                    if (std::abs(dot - (i == j ? 1.0 : 0.0)) > 1.0e-5)
                        failure = "block of order " + std::to_string(order) + " is not orthonormal in round " + std::to_string(rounds);
                }
        }
        if (! oneGeneration || ! failure.empty())
            continue;

        ++consistentRounds;
        const auto r = rotationOfFirstOrderBlock(blocks[1].data());
        for (const Vec3& d : probes)
        {
            const Harmonics expected = encodeSn3d(apply(r, d));
            for (int order = 2; order <= 3; ++order)
            {
                const auto rotated = applyBlock(blocks[(size_t) order].data(), order, encodeSn3d(d));
                for (int i = 0; i < blockSize(order); ++i)
                    if (std::abs(rotated[(size_t) i] - expected[(size_t) (firstChannelOfOrder(order) + i)]) > 1.0e-4)
                        failure = "block of order " + std::to_string(order) + " disagrees with block 1 in round " + std::to_string(rounds);
            }
        }
    }
    stop = true;
    first.join();
    second.join();

    EXPECT_EQ(failure, "");
    EXPECT_EQ(consistentRounds, wanted);
}

// Several instances made and prepared at once, as a host restoring a session does:
// every engine plans its transforms while the others plan theirs (the FFT library's
// planner is shared by the whole process), then each one's output must equal a
// direct convolution. Runs under ThreadSanitizer too.
TEST(EngineInstances, ManyMadeAndPreparedAtOnceOnSeveralThreads)
{
    const int length = 600, total = 2048, latency = BinauralEngine::latencySamples, compared = total - latency;
    const auto set = makeRandomFilterSet(length, 31);
    const auto input = makeNoise(total, 16, 8);
    const EarSignals reference = convolveDirect(input, 16, set, compared);

    constexpr int threads = 4;
    std::vector<std::thread> workers;
    std::vector<::testing::AssertionResult> results(threads, ::testing::AssertionSuccess());
    std::atomic<int> ready{ 0 };
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(
            [&, t]
            {
                // Start together, so the plans are made at the same moment.
                ++ready;
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int round = 0; round < 2; ++round)
                {
                    auto engine = std::make_unique<BinauralEngine>();
                    set.loadInto(*engine);
                    runSilence(*engine, 2048, 16);
                    const auto out = runEngine(*engine, input, 16, { 512 });
                    for (int e = 0; e < 2; ++e)
                    {
                        auto check = matchesReference(out.ear(e), latency, reference[(size_t) e], 0, compared, 1.0e-4);
                        if (! check)
                            results[(size_t) t] = check;
                    }
                }
            });
    for (auto& worker : workers)
        worker.join();
    for (const auto& result : results)
        EXPECT_TRUE(result);
}
