#include "engine/SoundFieldRotator.h"
#include "engine/Multiversion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

// The per-order helpers of the audio path must be inlined into applyRotation, so that they are
// compiled with each of its feature levels instead of called at the baseline one.
#if defined(__GNUC__)
#define SFERAVOX_ROTATOR_INLINE [[gnu::always_inline]] inline
#else
#define SFERAVOX_ROTATOR_INLINE inline
#endif

namespace
{
constexpr double smoothingThreshold = 0.00001;

// The rule rounds each product on its own. A fused multiply-add would round the
// sum once and now and then land on the neighbouring float, so that the glide
// would depend on the machine; this keeps the compiler from fusing them.
SFERAVOX_ROTATOR_INLINE void keepRounded(double& value) noexcept
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm("" : "+x"(value));
#elif defined(__GNUC__)
    asm("" : "+w"(value));
#else
    volatile double stored = value;
    value = stored;
#endif
}

SFERAVOX_ROTATOR_INLINE bool smoothTowards(float& current, float target) noexcept
{
    if (std::abs((double) current - (double) target) > smoothingThreshold)
    {
        double kept = 0.995 * (double) current;
        keepRounded(kept);
        current = (float) (0.005 * (double) target + kept);
        return false;
    }
    current = target;
    return true;
}

// The same rule as smoothTowards for a whole block, written without branches so
// that it runs on the vector units.
SFERAVOX_ROTATOR_INLINE bool smoothBlock(float* __restrict current, const float* __restrict target, int count) noexcept
{
    int moving = 0;
    for (int i = 0; i < count; ++i)
    {
        const double c = (double) current[i], t = (double) target[i];
        const bool far = std::abs(c - t) > smoothingThreshold;
        double kept = 0.995 * c;
        keepRounded(kept);
        const float step = (float) (0.005 * t + kept);
        current[i] = far ? step : target[i];
        moving |= far ? 1 : 0;
    }
    return moving == 0;
}

// The weights u, v, w of the recurrence for every entry (m, n) of every block
// l >= 2, stored like the blocks. They depend on l, m and n only, so they are
// worked out once instead of with three square roots per entry and rebuild.
struct RecurrenceWeights
{
    double u[SoundFieldRotator::totalEntries]{};
    double v[SoundFieldRotator::totalEntries]{};
    double w[SoundFieldRotator::totalEntries]{};

    RecurrenceWeights() noexcept
    {
        for (int l = 2; l <= SoundFieldRotator::maxOrder; ++l)
        {
            const int size = 2 * l + 1, offset = SoundFieldRotator::blockOffset(l);
            for (int m = -l; m <= l; ++m)
                for (int n = -l; n <= l; ++n)
                {
                    const int absM = std::abs(m);
                    const double d = (std::abs(n) == l) ? (double) (2 * l * (2 * l - 1)) : (double) ((l + n) * (l - n));
                    const int delta = (m == 0) ? 1 : 0;
                    const int at = offset + (m + l) * size + (n + l);
                    u[at] = std::sqrt((double) ((l + m) * (l - m)) / d);
                    v[at] = 0.5 * std::sqrt((double) ((1 + delta) * (l + absM - 1) * (l + absM)) / d) * (double) (1 - 2 * delta);
                    w[at] = -0.5 * std::sqrt((double) ((l - absM - 1) * (l - absM)) / d) * (double) (1 - delta);
                }
        }
    }
};

const RecurrenceWeights& recurrenceWeights() noexcept
{
    static const RecurrenceWeights weights;
    return weights;
}

// One step of the recurrence: R(l) from R(l-1) and R1, all stored [m + l][n + l].
struct Recurrence
{
    const double* r1;   // R1(m, n) = r1[(m + 1) * 3 + (n + 1)]
    const double* prev; // R(l-1), (2l-1) x (2l-1)
    int l;

    double r1At(int i, int j) const noexcept { return r1[(i + 1) * 3 + (j + 1)]; }

    double prevAt(int a, int b) const noexcept
    {
        const int size = 2 * l - 1;
        return prev[(a + l - 1) * size + (b + l - 1)];
    }

    double p(int i, int a, int b) const noexcept
    {
        if (b == l)
            return r1At(i, 1) * prevAt(a, l - 1) - r1At(i, -1) * prevAt(a, -l + 1);
        if (b == -l)
            return r1At(i, 1) * prevAt(a, -l + 1) + r1At(i, -1) * prevAt(a, l - 1);
        return r1At(i, 0) * prevAt(a, b);
    }

    void fill(double* out, const RecurrenceWeights& weights) const noexcept
    {
        const int size = 2 * l + 1, offset = SoundFieldRotator::blockOffset(l);
        for (int m = -l; m <= l; ++m)
        {
            for (int n = -l; n <= l; ++n)
            {
                const int at = (m + l) * size + (n + l);
                const double u = weights.u[offset + at], v = weights.v[offset + at], w = weights.w[offset + at];

                double value = 0.0;
                if (u != 0.0)
                    value += u * p(0, m, n);

                if (v != 0.0)
                {
                    double bigV;
                    if (m == 0)
                        bigV = p(1, 1, n) + p(-1, -1, n);
                    else if (m > 0)
                        bigV = p(1, m - 1, n) * (m == 1 ? std::sqrt(2.0) : 1.0) - (m == 1 ? 0.0 : p(-1, -m + 1, n));
                    else
                        bigV = (m == -1 ? 0.0 : p(1, m + 1, n)) + p(-1, -m - 1, n) * (m == -1 ? std::sqrt(2.0) : 1.0);
                    value += v * bigV;
                }

                if (w != 0.0)
                {
                    double bigW;
                    if (m > 0)
                        bigW = p(1, m + 1, n) + p(-1, -m - 1, n);
                    else
                        bigW = p(1, m - 1, n) - p(-1, -m + 1, n);
                    value += w * bigW;
                }

                out[at] = value;
            }
        }
    }
};

inline void cosSinOfTurns(float turns, double& c, double& s) noexcept
{
    // Whole turns change nothing; taking them off first keeps a huge (but finite)
    // value from losing the angle. In double, so that the high orders, which turn
    // l times as fast, still land on their targets.
    const double theta = std::remainder((double) turns, 1.0) * (2.0 * 3.14159265358979323846);
    c = std::cos(theta);
    s = std::sin(theta);
}
} // namespace

SoundFieldRotator::SoundFieldRotator() noexcept
{
    recurrenceWeights(); // made here, on the constructing thread, never first on the audio thread
    updateTargetsIfChanged();
    buildTargetsUpTo(maxOrder);
}

void SoundFieldRotator::storeAngle(std::atomic<float>& angle, float turns) noexcept
{
    angle.store(turns, std::memory_order_relaxed);
}

void SoundFieldRotator::setYaw(float turns) noexcept
{
    if (! std::isfinite(turns))
        return; // no angle: the previous one stays
    storeAngle(yaw, turns);
    // Must follow the store. The release pairs with the acquire in updateTargetsIfChanged(), so
    // whoever sees the new count also sees the new angle; bumping first could let a rebuild use
    // the old angle and count it as done.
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
    // Any finite width is accepted without a range limit; others leave the previous one in place.
    if (! std::isfinite(w))
        return;
    width.store(w, std::memory_order_relaxed);
    changeCount.fetch_add(1, std::memory_order_release);
}

void SoundFieldRotator::resetSmoothing() noexcept
{
    updateTargetsIfChanged();
    buildTargetsUpTo(maxOrder);
    std::copy(std::begin(target), std::end(target), std::begin(current));
    wGainCurrent = wGainTarget;
    std::fill(std::begin(settled), std::end(settled), true);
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
    // One load per angle: the cos/sin pair is always of one angle.
    double cy, sy, cp, sp, cr, sr;
    cosSinOfTurns(yaw.load(std::memory_order_relaxed), cy, sy);
    cosSinOfTurns(pitch.load(std::memory_order_relaxed), cp, sp);
    cosSinOfTurns(roll.load(std::memory_order_relaxed), cr, sr);
    const double w = (double) width.load(std::memory_order_relaxed);
    builtWidth = w;

    wGainTarget = (float) (1.4142 - 0.4142 * w);

    // The first-order block, row-major with rows for the output channels Y, Z, X.
    const double first[9] = {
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
    // R1(m, n) is the block's entry at row n + 1, column m + 1.
    for (int m = 0; m < 3; ++m)
        for (int n = 0; n < 3; ++n)
        {
            rotation[m * 3 + n] = first[n * 3 + m];
            target[n * 3 + m] = (float) (w * first[n * 3 + m]);
        }

    builtOrder = 1;
    std::fill(std::begin(settled), std::end(settled), false);
}

void SoundFieldRotator::buildTargetsUpTo(int order) noexcept
{
    const RecurrenceWeights& weights = recurrenceWeights();
    for (int l = builtOrder + 1; l <= std::min(order, maxOrder); ++l)
    {
        double* block = rotation + blockOffset(l);
        Recurrence{ rotation, rotation + blockOffset(l - 1), l }.fill(block, weights);

        // The width scales the first-order block that the higher ones are built
        // from, and then each block once more: block l >= 2 carries width^(l + 1).
        const double scale = std::pow(builtWidth, l + 1);
        const int size = 2 * l + 1;
        float* out = target + blockOffset(l);
        for (int m = 0; m < size; ++m)
            for (int n = 0; n < size; ++n)
                out[n * size + m] = (float) (scale * block[m * size + n]);
        builtOrder = l;
    }
}

namespace
{
template <int size>
SFERAVOX_ROTATOR_INLINE void applyBlockAt(const float* block, const float* const* inputs, float* const* outputs, int firstChannel,
                                          int s) noexcept
{
    for (int i = 0; i < size; ++i)
    {
        float* out = outputs[firstChannel + i];
        for (int j = 0; j < size; ++j)
            out[s] += block[i * size + j] * inputs[firstChannel + j][s];
    }
}

template <int size> SFERAVOX_ROTATOR_INLINE bool isIdentity(const float* block) noexcept
{
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j)
            if (block[i * size + j] != (i == j ? 1.0f : 0.0f))
                return false;
    return true;
}

// Same sums as applyBlockAt, in the same order per sample (the outputs start
// cleared, so summing into a register first changes nothing), over a run of
// samples with fixed coefficients so that the compiler can vectorise over samples.
template <int size>
SFERAVOX_ROTATOR_INLINE void applyBlockRun(const float* block, const float* const* inputs, float* const* outputs, int firstChannel,
                                           int start, int end) noexcept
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

    if constexpr (size > 9)
    {
        // Too many inputs to keep in registers per sample: one pass per input
        // instead, which adds the same products in the same order.
        for (int i = 0; i < size; ++i)
        {
            const float* c = block + i * size;
            float* __restrict out = outputs[firstChannel + i];
            for (int j = 0; j < size; ++j)
            {
                const float cj = c[j];
                const float* __restrict in = inputs[firstChannel + j];
                for (int s = start; s < end; ++s)
                    out[s] += cj * in[s];
            }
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

// The order-by-order work for the blocks 1..top, unrolled with each block's size
// and the number of blocks known to the compiler.
struct Blocks
{
    float* current;
    const float* target;
    bool* settled;
    const float* const* inputs;
    float* const* outputs;

    template <int l> SFERAVOX_ROTATOR_INLINE void stepAt(int s) const noexcept
    {
        constexpr int offset = SoundFieldRotator::blockOffset(l);
        if (! settled[l])
            settled[l] = smoothBlock(current + offset, target + offset, SoundFieldRotator::blockEntries(l));
        applyBlockAt<2 * l + 1>(current + offset, inputs, outputs, l * l, s);
    }

    template <int l> SFERAVOX_ROTATOR_INLINE void runFrom(int start, int end) const noexcept
    {
        applyBlockRun<2 * l + 1>(current + SoundFieldRotator::blockOffset(l), inputs, outputs, l * l, start, end);
    }

    template <int... ls> SFERAVOX_ROTATOR_INLINE bool allSettled(std::integer_sequence<int, ls...>) const noexcept
    {
        return (settled[ls + 1] && ...);
    }

    template <int... ls> SFERAVOX_ROTATOR_INLINE void process(std::integer_sequence<int, ls...> orders, int numSamples) const noexcept
    {
        // Per sample while any applied block still moves; once every one has reached
        // its target the coefficients are constant for the rest of the block.
        int s = 0;
        for (; s < numSamples; ++s)
        {
            if (allSettled(orders))
                break;
            (stepAt<ls + 1>(s), ...);
        }

        if (s < numSamples)
            (runFrom<ls + 1>(s, numSamples), ...);
    }
};

template <int top> SFERAVOX_ROTATOR_INLINE void processUpTo(const Blocks& blocks, int numSamples) noexcept
{
    blocks.process(std::make_integer_sequence<int, top>{}, numSamples);
}
} // namespace

SFERAVOX_MULTIVERSION
void SoundFieldRotator::applyRotation(const float* const* inputs, float* const* outputs, int channelCount, int numSamples) noexcept
{
    updateTargetsIfChanged();

    const int order = Ambisonics::highestOrderWithin(channelCount);
    buildTargetsUpTo(order);

    const float* in0 = inputs[0];
    float* out0 = outputs[0];
    for (int s = 0; s < numSamples; ++s)
    {
        smoothTowards(wGainCurrent, wGainTarget);
        out0[s] = in0[s] * wGainCurrent;
    }

    static_assert(maxOrder == 7, "one case per order");
    const Blocks blocks{ current, target, settled, inputs, outputs };
    switch (order)
    {
        case 1:
            processUpTo<1>(blocks, numSamples);
            break;
        case 2:
            processUpTo<2>(blocks, numSamples);
            break;
        case 3:
            processUpTo<3>(blocks, numSamples);
            break;
        case 4:
            processUpTo<4>(blocks, numSamples);
            break;
        case 5:
            processUpTo<5>(blocks, numSamples);
            break;
        case 6:
            processUpTo<6>(blocks, numSamples);
            break;
        default:
            processUpTo<7>(blocks, numSamples);
            break;
    }
}

const float* SoundFieldRotator::getTargetBlock(int order) noexcept
{
    order = std::clamp(order, 1, maxOrder);
    updateTargetsIfChanged();
    buildTargetsUpTo(order);
    return target + blockOffset(order);
}

const float* SoundFieldRotator::getCurrentBlock(int order) const noexcept
{
    return current + blockOffset(std::clamp(order, 1, maxOrder));
}

float SoundFieldRotator::getWGainTarget() noexcept
{
    updateTargetsIfChanged();
    return wGainTarget;
}
