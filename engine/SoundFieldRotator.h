#pragma once

#include "engine/Ambisonics.h"

#include <atomic>
#include <cstdint>

// Turns an ambiX sound field (ACN, SN3D, orders 1..7) by yaw, pitch and roll and
// applies the width control, with every coefficient smoothed per sample.
//
// Threads: the setters may be called from any thread, also from several at once
// (host automation, MIDI inside the audio callback, the network thread). They only
// publish the angle (in turns) or the width through atomics and bump a change
// counter. The target blocks, the current blocks and the work matrices belong to
// the thread that calls applyRotation (the audio thread): it rebuilds the targets
// from the published values when the counter has moved, so it can never see a
// half-rebuilt target set. Nothing allocates after construction.
namespace RotationBlocks
{
constexpr int entries(int order) noexcept
{
    return (2 * order + 1) * (2 * order + 1);
}

// The sum of entries(k) for k = 1..order-1.
constexpr int offset(int order) noexcept
{
    return order * (4 * order * order - 1) / 3 - 1;
}
} // namespace RotationBlocks

class SoundFieldRotator
{
public:
    static constexpr int maxOrder = Ambisonics::maxOrder;
    static constexpr int numChannels = Ambisonics::maxChannels;

    // Entries of block l: (2l + 1)^2.
    static constexpr int blockEntries(int order) noexcept { return RotationBlocks::entries(order); }
    // Where block l starts in the arrays that hold blocks 1..maxOrder one after the other.
    static constexpr int blockOffset(int order) noexcept { return RotationBlocks::offset(order); }

    static constexpr int totalEntries = RotationBlocks::offset(maxOrder + 1);

    SoundFieldRotator() noexcept;

    void setYaw(float turns) noexcept;
    void setPitch(float turns) noexcept;
    void setRoll(float turns) noexcept;
    void setWidth(float width) noexcept;

    float getYaw() const noexcept { return yaw.load(std::memory_order_relaxed); }
    float getPitch() const noexcept { return pitch.load(std::memory_order_relaxed); }
    float getRoll() const noexcept { return roll.load(std::memory_order_relaxed); }
    float getWidth() const noexcept { return width.load(std::memory_order_relaxed); }

    // Audio thread. inputs and outputs: channelCount buffers of at least numSamples
    // (channelCount is a whole order's count, 4..64); no buffer at or above it is
    // touched. Outputs 1..channelCount-1 must be cleared by the caller; channel 0 is
    // written. Block l is applied (and smoothed) only when channelCount reaches
    // (l + 1)^2; the first-order block always runs.
    void applyRotation(const float* const* inputs, float* const* outputs, int channelCount, int numSamples) noexcept;

    // Audio thread (or a test that owns the rotator): the target and current
    // coefficients, brought up to date with the setters first.
    // Block l (1..7) is (2l+1) x (2l+1), row-major, rows are output channels.
    const float* getTargetBlock(int order) noexcept;
    const float* getCurrentBlock(int order) const noexcept;
    float getWGainTarget() noexcept;
    float getWGainCurrent() const noexcept { return wGainCurrent; }
    // Audio thread: the coefficients jump to their targets (no glide).
    void resetSmoothing() noexcept;

private:
    static void storeAngle(std::atomic<float>& angle, float turns) noexcept;

    void updateTargetsIfChanged() noexcept;
    void rebuildTargets() noexcept;
    void buildTargetsUpTo(int order) noexcept;

    std::atomic<float> yaw{ 0.0f }, pitch{ 0.0f }, roll{ 0.0f };
    std::atomic<float> width{ 1.0f };
    std::atomic<uint32_t> changeCount{ 1 };

    // Everything below belongs to the audio thread.
    uint32_t builtForChange = 0;
    // The targets of orders above this one are not yet built for builtForChange:
    // they are made when their order is first used, so a field of low order never
    // pays for the recurrence of the high ones.
    int builtOrder = 0;
    double builtWidth = 1.0;
    float wGainTarget = 1.0f;
    float wGainCurrent = 1.0f;
    float target[totalEntries]{};
    float current[totalEntries]{};
    bool settled[maxOrder + 1]{};
    // R(l)(m, n) of the plain rotation at [blockOffset(l) + (m + l) * (2l + 1) + (n + l)],
    // in double so that the recurrence stays accurate up to the highest order.
    double rotation[totalEntries]{};
};
