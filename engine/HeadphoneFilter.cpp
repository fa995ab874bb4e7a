#include "engine/HeadphoneFilter.h"

#include "engine/Multiversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace
{
constexpr int partition = HeadphoneFilter::headTaps;
constexpr int latePartition = HeadphoneFilter::latePartition;
constexpr int chunk = RealFft::chunkBins;
constexpr int numLevels = 2; // the early and the late partitions
// Per level: partition, transform, spectrum (64-byte multiples) and most partitions.
constexpr int levelSize[numLevels] = { partition, latePartition };
constexpr int levelChunks[numLevels] = { RealFft::chunksFor(2 * partition), RealFft::chunksFor(2 * latePartition) };
constexpr int levelSpectrumFloats[numLevels] = { levelChunks[0] * RealFft::chunkFloats, levelChunks[1] * RealFft::chunkFloats };
constexpr int levelMaxPartitions[numLevels] = { HeadphoneFilter::maxEarlyPartitions, HeadphoneFilter::maxLatePartitions };
constexpr int segment = HeadphoneFilter::fadeSamples; // the most samples run at once

// Below this a biquad's state or output is flushed to zero: far under any audible
// level, far over the denormal range of floats and doubles.
constexpr double tiny = 1.0e-30;

typedef float Vec __attribute__((vector_size(chunk * sizeof(float)), aligned(64), may_alias));

typedef float UnalignedVec __attribute__((vector_size(chunk * sizeof(float)), aligned(4), may_alias));

// y[i] += sum_{k < taps} h[k] x[i - k] for i < n; x may be read back to taps - 1
// samples before it. Sixteen outputs at a time stay in registers over all taps;
// the rest tap by tap.
SFERAVOX_MULTIVERSION
void accumulateHead(const float* h, int taps, const float* x, float* y, int n) noexcept
{
    int i0 = 0;
    for (; i0 + chunk <= n; i0 += chunk)
    {
        // Four partial sums, so that the multiply-adds need not wait for each other.
        UnalignedVec acc0 = *(const UnalignedVec*) (y + i0), acc1{}, acc2{}, acc3{};
        const float* xi = x + i0;
        int k = 0;
        for (; k + 4 <= taps; k += 4)
        {
            acc0 += h[k] * *(const UnalignedVec*) (xi - k);
            acc1 += h[k + 1] * *(const UnalignedVec*) (xi - k - 1);
            acc2 += h[k + 2] * *(const UnalignedVec*) (xi - k - 2);
            acc3 += h[k + 3] * *(const UnalignedVec*) (xi - k - 3);
        }
        for (; k < taps; ++k)
            acc0 += h[k] * *(const UnalignedVec*) (xi - k);
        *(UnalignedVec*) (y + i0) = (acc0 + acc1) + (acc2 + acc3);
    }
    for (int k = 0; k < taps; ++k)
    {
        const float hk = h[k];
        const float* xk = x - k;
        for (int i = i0; i < n; ++i)
            y[i] += hk * xk[i];
    }
}

// acc = sum_{p < count} filters[p] * line[newest - p] (the line wrapped by count),
// complex per bin, spectra of `chunks` chunks `floats` apart in RealFft's chunked
// layout.
SFERAVOX_MULTIVERSION
void multiplyAccumulateSpectra(const float* filters, const float* line, int count, int newest, int chunks, size_t floats,
                               float* acc) noexcept
{
    for (int c = 0; c < chunks; ++c)
    {
        Vec re{}, im{};
        int slot = newest;
        for (int p = 0; p < count; ++p)
        {
            const float* x = line + (size_t) slot * floats + c * RealFft::chunkFloats;
            const float* h = filters + (size_t) p * floats + c * RealFft::chunkFloats;
            const Vec xr = *(const Vec*) x, xi = *(const Vec*) (x + chunk);
            const Vec hr = *(const Vec*) h, hi = *(const Vec*) (h + chunk);
            re += xr * hr - xi * hi;
            im += xr * hi + xi * hr;
            if (--slot < 0)
                slot = count - 1;
        }
        *(Vec*) (acc + c * RealFft::chunkFloats) = re;
        *(Vec*) (acc + c * RealFft::chunkFloats + chunk) = im;
    }
}

struct BiquadSection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0; // transposed direct form II
};

// K consecutive sections of a cascade in one pass over the samples: each
// section's recursion is a chain of dependent multiply-adds, and running K of them
// side by side lets them overlap.
template <size_t K> void runSections(BiquadSection* sections, double* y, int n) noexcept
{
    double b0[K], b1[K], b2[K], a1[K], a2[K], s1[K], s2[K];
    for (size_t k = 0; k < K; ++k)
    {
        const auto& s = sections[k];
        b0[k] = s.b0, b1[k] = s.b1, b2[k] = s.b2, a1[k] = s.a1, a2[k] = s.a2, s1[k] = s.s1, s2[k] = s.s2;
    }
    for (int i = 0; i < n; ++i)
    {
        double x = y[i];
        for (size_t k = 0; k < K; ++k)
        {
            const double out = b0[k] * x + s1[k];
            s1[k] = b1[k] * x - a1[k] * out + s2[k];
            s2[k] = b2[k] * x - a2[k] * out;
            x = out;
        }
        y[i] = x;
    }
    // A decaying state would otherwise reach the slow denormal range.
    for (size_t k = 0; k < K; ++k)
    {
        sections[k].s1 = std::abs(s1[k]) < tiny ? 0.0 : s1[k];
        sections[k].s2 = std::abs(s2[k]) < tiny ? 0.0 : s2[k];
    }
}

bool isStable(const HeadphoneEqualisation::Biquad& q) noexcept
{
    // The stability triangle of z^2 + a1 z + a2.
    return std::abs(q.a2) < 1.0 && std::abs(q.a1) < 1.0 + q.a2;
}

bool isFiniteBiquad(const HeadphoneEqualisation::Biquad& q) noexcept
{
    return std::isfinite(q.b0) && std::isfinite(q.b1) && std::isfinite(q.b2) && std::isfinite(q.a1) && std::isfinite(q.a2);
}
} // namespace

struct HeadphoneFilter::Ear
{
    std::array<BiquadSection, HeadphoneEqualisation::maxBiquads> sections;
    int numSections = 0;

    // One level of partitions after the head: the filter's spectra, and as signal
    // state the spectra of the last `partitions` input frames (newest at
    // lineIndex) and what the level adds to the output of its current partition.
    struct Level
    {
        explicit Level(int v)
            : spectra((size_t) levelMaxPartitions[v] * (size_t) levelSpectrumFloats[v]),
              line((size_t) levelMaxPartitions[v] * (size_t) levelSpectrumFloats[v]), out((size_t) levelSize[v])
        {
        }
        int partitions = 0;
        AlignedFloats spectra, line, out;
        int lineIndex = 0;
    };

    int firTaps = 0;
    int headLength = 0; // min(firTaps, headTaps)
    AlignedFloats head{ (size_t) partition };
    std::array<Level, numLevels> levels{ Level(0), Level(1) };

    // Signal state: the previous and the current late partition of the FIR's
    // input (the early frames and the head read from it too), and the position in
    // the current one.
    AlignedFloats history{ (size_t) 2 * latePartition };
    int position = 0;
};

struct HeadphoneFilter::Slot
{
    std::array<Ear, numEars> ears;
    float gain = 1.0f;
    bool empty = true;
    bool stale = false; // its signal state is from before a pause: clear before use
    Slot* nextRetired = nullptr;
};

namespace
{
// Offsets in the audio thread's scratch floats (64-byte multiples).
constexpr size_t dryOffset = 0;
constexpr size_t accOffset = dryOffset + segment;
constexpr size_t frameOffset = accOffset + (size_t) levelSpectrumFloats[1];
constexpr size_t doublesOffset = frameOffset + 2 * latePartition;
constexpr size_t scratchFloats = doublesOffset + 2 * segment;
} // namespace

HeadphoneFilter::HeadphoneFilter() : scratch(scratchFloats), loaderFrame((size_t) 2 * latePartition)
{
    for (int v = 0; v < numLevels; ++v)
    {
        forward[(size_t) v] = std::make_unique<RealFft>(RealFft::Direction::forward, 2 * levelSize[v]);
        inverse[(size_t) v] = std::make_unique<RealFft>(RealFft::Direction::inverse, 2 * levelSize[v]);
        loaderForward[(size_t) v] = std::make_unique<RealFft>(RealFft::Direction::forward, 2 * levelSize[v]);
    }
    for (int i = 0; i < fadeSamples; ++i)
        fadeCurve[(size_t) i] = (float) (0.5 - 0.5 * std::cos(M_PI * (i + 1) / fadeSamples));
}

HeadphoneFilter::~HeadphoneFilter() = default;

//==============================================================================
bool HeadphoneFilter::load(const HeadphoneEqualisation& eq)
{
    if (! std::isfinite(eq.outputGain) || eq.outputGain < 0.0f || eq.outputGain > 1.0f)
        return false;
    for (int e = 0; e < numEars; ++e)
    {
        const auto& biquads = eq.biquads[(size_t) e];
        const auto& fir = eq.fir[(size_t) e];
        if (biquads.size() > (size_t) HeadphoneEqualisation::maxBiquads || fir.size() > (size_t) HeadphoneEqualisation::maxFirTaps)
            return false;
        for (const auto& q : biquads)
            if (! isFiniteBiquad(q) || ! isStable(q))
                return false;
        for (const float tap : fir)
            if (! std::isfinite(tap))
                return false;
    }
    if (eq.isEmpty() && eq.outputGain == 1.0f)
    {
        clear();
        return true;
    }

    std::lock_guard<std::mutex> lock(loaderMutex);
    if (! allocateSlots())
        return false;
    Slot* slot = takeSpare();
    if (slot == nullptr)
        return false;

    for (int e = 0; e < numEars; ++e)
    {
        auto& ear = slot->ears[(size_t) e];
        const auto& biquads = eq.biquads[(size_t) e];
        ear.numSections = (int) biquads.size();
        for (int i = 0; i < ear.numSections; ++i)
        {
            const auto& q = biquads[(size_t) i];
            ear.sections[(size_t) i] = { q.b0, q.b1, q.b2, q.a1, q.a2, 0.0, 0.0 };
        }

        const auto& fir = eq.fir[(size_t) e];
        ear.firTaps = (int) fir.size();
        ear.headLength = std::min(ear.firTaps, (int) partition);
        std::fill(ear.head.data(), ear.head.data() + partition, 0.0f);
        std::copy(fir.begin(), fir.begin() + ear.headLength, ear.head.data());
        // The early level covers the taps from headTaps to latePartition, the late
        // one the rest. Each partition zero-padded to a frame; the inverse
        // transform is not normalised, so its 1 / size goes into the filter.
        const int levelEnd[numLevels] = { std::min(ear.firTaps, latePartition), ear.firTaps };
        for (int v = 0; v < numLevels; ++v)
        {
            auto& level = ear.levels[(size_t) v];
            const int size = levelSize[v];
            level.partitions = std::max(0, (levelEnd[v] - size + size - 1) / size);
            const float scale = 1.0f / (float) (2 * size);
            for (int p = 0; p < level.partitions; ++p)
            {
                float* frame = loaderFrame.data();
                std::fill(frame, frame + 2 * size, 0.0f);
                const int first = size * (p + 1);
                const int count = std::min(size, levelEnd[v] - first);
                for (int k = 0; k < count; ++k)
                    frame[k] = fir[(size_t) (first + k)] * scale;
                loaderForward[(size_t) v]->forward(frame, level.spectra.data() + (size_t) p * (size_t) levelSpectrumFloats[v],
                                                   RealFft::chunkFloats);
            }
        }
    }
    slot->gain = eq.outputGain;
    slot->empty = false;
    clearState(*slot);
    publish(slot);
    return true;
}

// Under loaderMutex. The slots come with the first correction: most instances
// never play one and so never hold them. They reach the audio thread only through
// published, after they are made.
bool HeadphoneFilter::allocateSlots() noexcept
{
    if (slots[0] != nullptr)
        return true;
    try
    {
        for (auto& slot : slots)
            slot = std::make_unique<Slot>();
    }
    catch (const std::bad_alloc&)
    {
        for (auto& slot : slots)
            slot.reset();
        return false;
    }
    for (auto& slot : slots)
        spares[(size_t) numSpares++] = slot.get();
    return true;
}

void HeadphoneFilter::clear()
{
    std::lock_guard<std::mutex> lock(loaderMutex);
    if (slots[0] == nullptr)
        return; // nothing ever played
    Slot* slot = takeSpare();
    if (slot == nullptr)
        return;
    slot->empty = true;
    slot->gain = 1.0f;
    for (auto& ear : slot->ears)
    {
        ear.numSections = ear.firTaps = ear.headLength = 0;
        for (auto& level : ear.levels)
            level.partitions = 0;
    }
    publish(slot);
}

// Under loaderMutex.
HeadphoneFilter::Slot* HeadphoneFilter::takeSpare() noexcept
{
    for (Slot* s = retired.exchange(nullptr, std::memory_order_acquire); s != nullptr;)
    {
        Slot* next = s->nextRetired;
        s->nextRetired = nullptr;
        spares[(size_t) numSpares++] = s;
        s = next;
    }
    // The audio thread holds at most two slots and one is published, so there is
    // always one left.
    return numSpares > 0 ? spares[(size_t) --numSpares] : nullptr;
}

// Under loaderMutex.
void HeadphoneFilter::publish(Slot* slot) noexcept
{
    slot->stale = false;
    if (Slot* overtaken = published.exchange(slot, std::memory_order_acq_rel))
        spares[(size_t) numSpares++] = overtaken;
}

// Audio thread: hands a slot it left back to the loaders, without waiting.
void HeadphoneFilter::retire(Slot* slot) noexcept
{
    Slot* head = retired.load(std::memory_order_relaxed);
    do
        slot->nextRetired = head;
    while (! retired.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
}

void HeadphoneFilter::clearState(Slot& slot) noexcept
{
    for (auto& ear : slot.ears)
    {
        for (auto& s : ear.sections)
            s.s1 = s.s2 = 0.0;
        std::fill(ear.history.data(), ear.history.data() + 2 * latePartition, 0.0f);
        for (int v = 0; v < numLevels; ++v)
        {
            auto& level = ear.levels[(size_t) v];
            std::fill(level.line.data(), level.line.data() + (size_t) level.partitions * (size_t) levelSpectrumFloats[v], 0.0f);
            std::fill(level.out.data(), level.out.data() + levelSize[v], 0.0f);
            level.lineIndex = 0;
        }
        ear.position = 0;
    }
}

//==============================================================================
// At a block start with no fade running: the newest correction and the bypass.
void HeadphoneFilter::startBlock() noexcept
{
    const bool wantBypass = bypassed.load(std::memory_order_relaxed);
    Slot* fresh = published.exchange(nullptr, std::memory_order_acq_rel);
    if (fresh == nullptr && wantBypass == bypassPlaying)
        return;

    Slot* previous = playing;
    if (fresh != nullptr)
        playing = fresh;
    bypassPlaying = wantBypass;
    Slot* next = bypassPlaying || playing == nullptr || playing->empty ? nullptr : playing;
    if (next != audible)
    {
        if (next != nullptr && next->stale)
        {
            clearState(*next);
            next->stale = false;
        }
        fading = true;
        fadeFrom = audible;
        fadeTo = next;
        fadePosition = 0;
        audible = next;
    }
    // A correction that fades out is handed back when its fade ends.
    if (fresh != nullptr && previous != nullptr && ! (fading && fadeFrom == previous))
        retire(previous);
}

void HeadphoneFilter::finishFade() noexcept
{
    Slot* from = fadeFrom;
    fading = false;
    fadeFrom = fadeTo = nullptr;
    if (from == nullptr)
        return;
    if (from != playing)
        retire(from);
    else
        from->stale = true; // bypassed: it pauses
}

void HeadphoneFilter::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;
    if (! fading)
        startBlock();

    float* const channels[numEars] = { left, right };
    float* dry = scratch.data() + dryOffset;
    int done = 0;
    while (done < n)
    {
        if (fading)
        {
            const int m = std::min(n - done, fadeSamples - fadePosition);
            for (int e = 0; e < numEars; ++e)
            {
                float* x = channels[e] + done;
                std::copy(x, x + m, dry);
                if (fadeFrom != nullptr)
                    run(fadeFrom, e, x, m);
                if (fadeTo != nullptr)
                    run(fadeTo, e, dry, m);
                const float* g = fadeCurve.data() + fadePosition;
                for (int i = 0; i < m; ++i)
                    x[i] += g[i] * (dry[i] - x[i]);
            }
            fadePosition += m;
            done += m;
            if (fadePosition == fadeSamples)
                finishFade();
            continue;
        }
        if (audible == nullptr)
            return; // the rest passes untouched
        const int m = std::min(n - done, segment);
        for (int e = 0; e < numEars; ++e)
            run(audible, e, channels[e] + done, m);
        done += m;
    }
}

void HeadphoneFilter::run(Slot* slot, int e, float* samples, int n) noexcept
{
    runEar(slot->ears[(size_t) e], samples, n);
    if (slot->gain != 1.0f)
    {
        const float g = slot->gain;
        for (int i = 0; i < n; ++i)
            samples[i] *= g;
    }
}

// n <= segment.
void HeadphoneFilter::runEar(Ear& ear, float* samples, int n) noexcept
{
    if (ear.numSections > 0)
    {
        auto* y = reinterpret_cast<double*>(scratch.data() + doublesOffset);
        for (int i = 0; i < n; ++i)
            y[i] = samples[i];
        int q = 0;
        for (; q + 4 <= ear.numSections; q += 4)
            runSections<4>(&ear.sections[(size_t) q], y, n);
        for (; q + 2 <= ear.numSections; q += 2)
            runSections<2>(&ear.sections[(size_t) q], y, n);
        if (q < ear.numSections)
            runSections<1>(&ear.sections[(size_t) q], y, n);
        for (int i = 0; i < n; ++i)
            samples[i] = std::abs(y[i]) < tiny ? 0.0f : (float) y[i];
    }
    if (ear.firTaps > 0)
        runFir(ear, samples, n);
}

// Both levels of partitions start together, and the late partition is a whole
// number of early ones, so every late boundary is an early one as well.
void HeadphoneFilter::runFir(Ear& ear, float* samples, int n) noexcept
{
    float* history = ear.history.data();
    float* current = history + latePartition; // the late partition being filled
    auto& early = ear.levels[0];
    auto& late = ear.levels[1];
    int done = 0;
    while (done < n)
    {
        const int pos = ear.position;
        const int earlyPos = pos % partition;
        const int m = std::min(n - done, partition - earlyPos);
        float* y = samples + done;
        std::copy(y, y + m, current + pos);
        if (early.partitions > 0)
            std::copy(early.out.data() + earlyPos, early.out.data() + earlyPos + m, y);
        else
            std::fill(y, y + m, 0.0f);
        if (late.partitions > 0)
            for (int i = 0; i < m; ++i)
                y[i] += late.out[(size_t) (pos + i)];
        accumulateHead(ear.head.data(), ear.headLength, current + pos, y, m);
        ear.position = pos + m;
        done += m;
        if (ear.position % partition != 0)
            continue;

        // An early partition is complete: its frame (with the one before) joins the
        // line, and the level's share of the next partition's output is ready.
        if (early.partitions > 0)
            runLevel(0, ear, current + ear.position - 2 * partition);
        if (ear.position < latePartition)
            continue;
        if (late.partitions > 0)
            runLevel(1, ear, history);
        std::copy(current, current + latePartition, history);
        ear.position = 0;
    }
}

void HeadphoneFilter::runLevel(int v, Ear& ear, const float* frame) noexcept
{
    auto& level = ear.levels[(size_t) v];
    const auto floats = (size_t) levelSpectrumFloats[v];
    float* acc = scratch.data() + accOffset;
    float* time = scratch.data() + frameOffset;
    forward[(size_t) v]->forward(frame, level.line.data() + (size_t) level.lineIndex * floats, RealFft::chunkFloats);
    multiplyAccumulateSpectra(level.spectra.data(), level.line.data(), level.partitions, level.lineIndex, levelChunks[v], floats, acc);
    inverse[(size_t) v]->inverse(acc, RealFft::chunkFloats, time);
    std::copy(time + levelSize[v], time + 2 * levelSize[v], level.out.data());
    if (++level.lineIndex == level.partitions)
        level.lineIndex = 0;
}

void HeadphoneFilter::resetSignalState() noexcept
{
    for (Slot* slot : { playing, fadeFrom, fadeTo })
        if (slot != nullptr)
            clearState(*slot);
}
