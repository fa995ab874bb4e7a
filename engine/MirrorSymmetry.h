#pragma once

// Left/right mirror images among decoder filter sets. Mirroring the head
// (y -> -y) leaves a real SN3D harmonic of degree m >= 0 as it is and turns
// one of degree m < 0 (the sine terms, odd in y) to its negative; a set
// designed from a left/right symmetric head therefore has, for every ACN
// channel c, right-ear filter = sign(c) * left-ear filter.
//
// Threads: pure functions; any thread.
namespace MirrorSymmetry
{
// The degree m of ACN channel acn: acn = l * l + l + m for its order l.
constexpr int degree(int acn) noexcept
{
    int l = 0;
    while ((l + 1) * (l + 1) <= acn)
        ++l;
    return acn - l * l - l;
}

// +1 or -1: how the channel's harmonic changes under y -> -y.
constexpr int sign(int acn) noexcept
{
    return degree(acn) < 0 ? -1 : 1;
}

// The tolerance of isMirrorImage, relative to each channel's largest tap.
constexpr float relativeTolerance = 1.0f / 1048576.0f; // 2^-20

// Whether every right-ear filter of `channels` channels equals sign(c) times its
// left-ear filter over `length` taps, within relativeTolerance of the larger
// peak of the two; taps[(ear * channels + c) * stride + tap]. A tap that is no
// finite number makes the set count as not mirrored. Cost: one pass over the taps.
bool isMirrorImage(const float* taps, int channels, int length, int stride) noexcept;
} // namespace MirrorSymmetry
