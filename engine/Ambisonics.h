#pragma once

// The ambisonic shapes every part of the system shares: ambiX input of orders
// 1..3, (order + 1)^2 ACN channels per order, and pi for the angles.
//
// Threads: constants only; any thread.
namespace Ambisonics
{
constexpr int maxOrder = 3;

// ACN channels of an input of `order`: 4, 9 or 16 for orders 1..3.
constexpr int channelsForOrder(int order) noexcept
{
    return (order + 1) * (order + 1);
}

constexpr int maxChannels = channelsForOrder(maxOrder); // 16

constexpr double pi = 3.14159265358979323846;
} // namespace Ambisonics
