#include "engine/SoundFieldRotator.h"
#include "engine/Multiversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace
{
constexpr double smoothingThreshold = 0.00001;

inline bool smoothTowards(float& current, float target) noexcept
{
    if (std::abs((double) current - (double) target) > smoothingThreshold)
    {
        current = (float) (0.005 * (double) target + 0.995 * (double) current);
        return false;
    }
    current = target;
    return true;
}

// Index helpers for the work matrices, which are stored [m + l][n + l].
struct Recursion
{
    const float (*r1)[3]; // R1(m, n) = r1[m + 1][n + 1]
    const float* prev;    // R(l-1), (2l-1) x (2l-1)
    int l;

    float prevAt(int a, int b) const noexcept
    {
        const int size = 2 * l - 1;
        return prev[(a + l - 1) * size + (b + l - 1)];
    }

    float p(int i, int a, int b) const noexcept
    {
        if (b == l)
            return r1[i + 1][2] * prevAt(a, l - 1) - r1[i + 1][0] * prevAt(a, -l + 1);
        if (b == -l)
            return r1[i + 1][2] * prevAt(a, -l + 1) + r1[i + 1][0] * prevAt(a, l - 1);
        return r1[i + 1][1] * prevAt(a, b);
    }

    // Fills out[(m + l) * (2l + 1) + (n + l)] = R(l)(m, n).
    void fill(float* out) const noexcept
    {
        const int size = 2 * l + 1;
        for (int m = -l; m <= l; ++m)
        {
            for (int n = -l; n <= l; ++n)
            {
                const int absM = std::abs(m);
                const float d = (std::abs(n) == l) ? (float) (2 * l * (2 * l - 1)) : (float) ((l + n) * (l - n));
                const int delta = (m == 0) ? 1 : 0;

                const float u = std::sqrt((float) ((l + m) * (l - m)) / d);
                const float v =
                    (float) (0.5 * (double) std::sqrt((float) ((1 + delta) * (l + absM - 1) * (l + absM)) / d) * (double) (1 - 2 * delta));
                const float w = (float) (-0.5 * (double) std::sqrt((float) ((l - absM - 1) * (l - absM)) / d) * (double) (1 - delta));

                float value = 0.0f;
                if (u != 0.0f)
                    value += u * p(0, m, n);

                if (v != 0.0f)
                {
                    float bigV;
                    if (m == 0)
                        bigV = p(1, 1, n) + p(-1, -1, n);
                    else if (m > 0)
                        bigV = p(1, m - 1, n) * (m == 1 ? std::sqrt(2.0f) : 1.0f) - (m == 1 ? 0.0f : p(-1, -m + 1, n));
                    else
                        bigV = (m == -1 ? 0.0f : p(1, m + 1, n)) + p(-1, -m - 1, n) * (m == -1 ? std::sqrt(2.0f) : 1.0f);
                    value += v * bigV;
                }

                if (w != 0.0f)
                {
                    float bigW;
                    if (m > 0)
                        bigW = p(1, m + 1, n) + p(-1, -m - 1, n);
                    else
                        bigW = p(1, m - 1, n) - p(-1, -m + 1, n);
                    value += w * bigW;
                }

                out[(m + l) * size + (n + l)] = value;
            }
        }
    }
};
} // namespace

SoundFieldRotator::SoundFieldRotator() noexcept
{
    storeAngle(roll, 0.0f);
    storeAngle(pitch, 0.0f);
    storeAngle(yaw, 0.0f);
    updateTargetsIfChanged();
}

void SoundFieldRotator::storeAngle(Angle& angle, float turns) noexcept
{
    // Whole turns change nothing; taking them off first keeps a huge (but finite)
    // value from overflowing the angle.
    const float inTurn = std::abs(turns) > 1.0f ? (float) std::remainder((double) turns, 1.0) : turns;
    const float theta = inTurn * 6.2831855f;
    const float cs[2] = { std::cos(theta), std::sin(theta) };
    uint64_t packed;
    std::memcpy(&packed, cs, sizeof(packed));
    angle.turns.store(turns, std::memory_order_relaxed);
    angle.cosSin.store(packed, std::memory_order_relaxed);
}

void SoundFieldRotator::loadCosSin(const Angle& angle, float& c, float& s) noexcept
{
    const uint64_t packed = angle.cosSin.load(std::memory_order_relaxed);
    float cs[2];
    std::memcpy(cs, &packed, sizeof(cs));
    c = cs[0];
    s = cs[1];
}

void SoundFieldRotator::setYaw(float turns) noexcept
{
    if (! std::isfinite(turns))
        return; // no angle: the previous one stays
    storeAngle(yaw, turns);
    changeCount.fetch_add(1, std::memory_order_release);
}

void SoundFieldRotator::setPitch(float turns) noexcept
{
    if (! std::isfinite(turns))
        return; // no angle: the previous one stays
    storeAngle(pitch, turns);
    changeCount.fetch_add(1, std::memory_order_release);
}

void SoundFieldRotator::setRoll(float turns) noexcept
{
    if (! std::isfinite(turns))
        return; // no angle: the previous one stays
    storeAngle(roll, turns);
    changeCount.fetch_add(1, std::memory_order_release);
}

void SoundFieldRotator::setWidth(float w) noexcept
{
    if (! std::isfinite(w))
        return;
    width.store(w, std::memory_order_relaxed);
    changeCount.fetch_add(1, std::memory_order_release);
}

void SoundFieldRotator::resetSmoothing() noexcept
{
    updateTargetsIfChanged();
    std::copy(std::begin(target1), std::end(target1), std::begin(current1));
    std::copy(std::begin(target2), std::end(target2), std::begin(current2));
    std::copy(std::begin(target3), std::end(target3), std::begin(current3));
    wGainCurrent = wGainTarget;
    settled1 = settled2 = settled3 = true;
}

void SoundFieldRotator::updateTargetsIfChanged() noexcept
{
    const uint32_t change = changeCount.load(std::memory_order_acquire);
    if (change == builtForChange)
        return;
    // A setter that lands while rebuilding bumps the counter again, so its
    // values are picked up by the next call at the latest.
    builtForChange = change;
    rebuildTargets();
}

void SoundFieldRotator::rebuildTargets() noexcept
{
    float cy, sy, cp, sp, cr, sr;
    loadCosSin(yaw, cy, sy);
    loadCosSin(pitch, cp, sp);
    loadCosSin(roll, cr, sr);
    const float w = width.load(std::memory_order_relaxed);

    wGainTarget = (float) (1.4142 - 0.4142 * (double) w);

    const float first[9] = {
        cy * cr - sr * sp * sy,
        -sr * cp,
        sr * sp * cy + cr * sy,
        cr * sp * sy + cy * sr,
        cr * cp,
        sy * sr - cr * sp * cy,
        -sy * cp,
        sp,
        cy * cp,
    };
    for (int i = 0; i < 9; ++i)
        target1[i] = w * first[i];

    // R1(m, n) is the block's entry at row n + 1, column m + 1.
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n)
            work1[m][n] = target1[n * 3 + m];

    Recursion{ work1, &work1[0][0], 2 }.fill(&work2[0][0]);
    Recursion{ work1, &work2[0][0], 3 }.fill(&work3[0][0]);

    // Target block l at row n + l, column m + l is width * R(l)(m, n).
    for (int m = 0; m < 5; ++m)
        for (int n = 0; n < 5; ++n)
            target2[n * 5 + m] = w * work2[m][n];
    for (int m = 0; m < 7; ++m)
        for (int n = 0; n < 7; ++n)
            target3[n * 7 + m] = w * work3[m][n];

    settled1 = settled2 = settled3 = false;
}

bool SoundFieldRotator::smoothBlock(float* current, const float* target, int count) noexcept
{
    bool allSettled = true;
    for (int i = 0; i < count; ++i)
        allSettled = smoothTowards(current[i], target[i]) && allSettled;
    return allSettled;
}

namespace
{
template <int size>
inline void applyBlockAt(const float* block, const float* const* inputs, float* const* outputs, int firstChannel, int s) noexcept
{
    for (int i = 0; i < size; ++i)
    {
        float* out = outputs[firstChannel + i];
        for (int j = 0; j < size; ++j)
            out[s] += block[i * size + j] * inputs[firstChannel + j][s];
    }
}

// Same sums as applyBlockAt, in the same order per sample (the outputs start
// cleared, so summing into a register first changes nothing), over a run of
// samples with fixed coefficients so that the compiler can vectorise over samples.
template <int size> inline bool isIdentity(const float* block) noexcept
{
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            if (block[i * size + j] != (i == j ? 1.0f : 0.0f))
                return false;
    return true;
}

template <int size>
inline void applyBlockRun(const float* block, const float* const* inputs, float* const* outputs, int firstChannel, int start,
                          int end) noexcept
{
    // Unturned and at full width (the usual state): each output is its input.
    if (isIdentity<size>(block))
    {
        for (int i = 0; i < size; ++i)
        {
            float* __restrict out = outputs[firstChannel + i];
            const float* __restrict in = inputs[firstChannel + i];
            for (int s = start; s < end; ++s)
                out[s] += in[s];
        }
        return;
    }

    const float* in[(size_t) size];
    for (int j = 0; j < size; ++j)
        in[j] = inputs[firstChannel + j];

    for (int i = 0; i < size; ++i)
    {
        const float* c = block + i * size;
        float* __restrict out = outputs[firstChannel + i];
        for (int s = start; s < end; ++s)
        {
            float sum = c[0] * in[0][s];
            for (int j = 1; j < size; ++j)
                sum += c[j] * in[j][s];
            out[s] += sum;
        }
    }
}
} // namespace

SFERAVOX_MULTIVERSION
void SoundFieldRotator::applyRotation(const float* const* inputs, float* const* outputs, int channelCount, int numSamples) noexcept
{
    updateTargetsIfChanged();

    const float* in0 = inputs[0];
    float* out0 = outputs[0];
    for (int s = 0; s < numSamples; ++s)
    {
        smoothTowards(wGainCurrent, wGainTarget);
        out0[s] = in0[s] * wGainCurrent;
    }

    const bool doOrder2 = channelCount >= 9;
    const bool doOrder3 = channelCount >= 16;

    // Per sample while any applied block still moves; once every one has reached
    // its target the coefficients are constant for the rest of the block.
    int s = 0;
    for (; s < numSamples; ++s)
    {
        if (settled1 && (settled2 || ! doOrder2) && (settled3 || ! doOrder3))
            break;

        if (! settled1)
            settled1 = smoothBlock(current1, target1, 9);
        applyBlockAt<3>(current1, inputs, outputs, 1, s);

        if (doOrder2)
        {
            if (! settled2)
                settled2 = smoothBlock(current2, target2, 25);
            applyBlockAt<5>(current2, inputs, outputs, 4, s);
        }

        if (doOrder3)
        {
            if (! settled3)
                settled3 = smoothBlock(current3, target3, 49);
            applyBlockAt<7>(current3, inputs, outputs, 9, s);
        }
    }

    if (s < numSamples)
    {
        applyBlockRun<3>(current1, inputs, outputs, 1, s, numSamples);
        if (doOrder2)
            applyBlockRun<5>(current2, inputs, outputs, 4, s, numSamples);
        if (doOrder3)
            applyBlockRun<7>(current3, inputs, outputs, 9, s, numSamples);
    }
}

const float* SoundFieldRotator::getTargetBlock(int order) noexcept
{
    updateTargetsIfChanged();
    return order == 1 ? target1 : order == 2 ? target2 : target3;
}

const float* SoundFieldRotator::getCurrentBlock(int order) const noexcept
{
    return order == 1 ? current1 : order == 2 ? current2 : current3;
}

float SoundFieldRotator::getWGainTarget() noexcept
{
    updateTargetsIfChanged();
    return wGainTarget;
}
