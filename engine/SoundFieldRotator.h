#pragma once

#include "engine/Ambisonics.h"

#include <atomic>
#include <cstdint>

// Turns an ambiX sound field (ACN, SN3D, orders 1..3) by yaw, pitch and roll and
// applies the width control, with every coefficient smoothed per sample.
//
// Threads: the setters may be called from any thread, also from several at once
// (host automation, MIDI inside the audio callback, the network thread). They only
// publish the angle's cos/sin pair or the width through atomics and bump a change
// counter. The target blocks, the current blocks and the work matrices belong to
// the thread that calls applyRotation (the audio thread): it rebuilds the targets
// from the published values when the counter has moved, so it can never see a
// half-rebuilt target set. Nothing allocates after construction.
class SoundFieldRotator
{
public:
    SoundFieldRotator() noexcept;

    void setYaw(float turns) noexcept;
    void setPitch(float turns) noexcept;
    void setRoll(float turns) noexcept;
    void setWidth(float width) noexcept;

    float getYaw() const noexcept { return yaw.turns.load(std::memory_order_relaxed); }
    float getPitch() const noexcept { return pitch.turns.load(std::memory_order_relaxed); }
    float getRoll() const noexcept { return roll.turns.load(std::memory_order_relaxed); }
    float getWidth() const noexcept { return width.load(std::memory_order_relaxed); }

    // Audio thread. inputs and outputs: 16 buffers of at least numSamples.
    // Outputs 1..15 must be cleared by the caller; channel 0 is written.
    // Order 2 and 3 blocks are applied (and smoothed) only when channelCount
    // reaches 9 and 16; the first-order block always runs.
    void applyRotation(const float* const* inputs, float* const* outputs, int channelCount, int numSamples) noexcept;

    // Audio thread (or a test that owns the rotator): the target and current
    // coefficients, brought up to date with the setters first.
    // Block l (1..3) is (2l+1) x (2l+1), row-major, rows are output channels.
    const float* getTargetBlock(int order) noexcept;
    const float* getCurrentBlock(int order) const noexcept;
    float getWGainTarget() noexcept;
    float getWGainCurrent() const noexcept { return wGainCurrent; }
    // Audio thread: the coefficients jump to their targets (no glide).
    void resetSmoothing() noexcept;

    static constexpr int numChannels = Ambisonics::tableChannels;

private:
    struct Angle
    {
        std::atomic<float> turns{ 0.0f };
        std::atomic<uint64_t> cosSin{ 0 }; // both floats in one word, so a pair is never torn
    };

    static void storeAngle(Angle& angle, float turns) noexcept;
    static void loadCosSin(const Angle& angle, float& c, float& s) noexcept;

    void updateTargetsIfChanged() noexcept;
    void rebuildTargets() noexcept;
    bool smoothBlock(float* current, const float* target, int count) noexcept;

    Angle yaw, pitch, roll;
    std::atomic<float> width{ 1.0f };
    std::atomic<uint32_t> changeCount{ 1 };

    // Everything below belongs to the audio thread.
    uint32_t builtForChange = 0;
    float wGainTarget = 1.0f;
    float wGainCurrent = 1.0f;
    float target1[9]{}, target2[25]{}, target3[49]{};
    float current1[9]{}, current2[25]{}, current3[49]{};
    bool settled1 = false, settled2 = false, settled3 = false;
    float work1[3][3]{}, work2[5][5]{}, work3[7][7]{};
};
