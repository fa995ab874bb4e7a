#pragma once

// The ambisonic shapes every part of the system shares: ambiX input of orders
// 1..7, (order + 1)^2 ACN channels per order, and pi for the angles.
//
// Threads: constants only; any thread.
namespace Ambisonics
{
constexpr int maxOrder = 7;

// ACN channels of an input of `order`: 4, 9, 16, 25, 36, 49 or 64 for orders 1..7.
constexpr int channelsForOrder(int order) noexcept
{
    return (order + 1) * (order + 1);
}

constexpr int maxChannels = channelsForOrder(maxOrder); // 64

// The order that a signal on ACN channel `acn` needs, at least 1.
constexpr int orderOfChannel(int acn) noexcept
{
    int order = 1;
    while (channelsForOrder(order) <= acn)
        ++order;
    return order;
}

// The highest order (1..7) whose channels all fit in `channels`; 1 below four.
constexpr int highestOrderWithin(int channels) noexcept
{
    int order = 1;
    while (order < maxOrder && channelsForOrder(order + 1) <= channels)
        ++order;
    return order;
}

// The highest order of the filter families made only up to third order, and
// their channels.
constexpr int tableOrder = 3;
constexpr int tableChannels = channelsForOrder(tableOrder); // 16

constexpr double pi = 3.14159265358979323846;
} // namespace Ambisonics
