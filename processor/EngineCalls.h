#pragma once

#include "engine/Ambisonics.h"

#include <utility>

// The engine's channel capacity and the table's channel count, for engines that
// take them; an engine without them keeps its fixed sixteen channels.
//
// Threads: those of the calls they make (the loader thread, never the audio thread).
namespace EngineCalls
{
template <typename Engine>
auto setChannelCapacity(Engine& engine, int channels, int) -> decltype(engine.setChannelCapacity(channels), void())
{
    engine.setChannelCapacity(channels);
}

template <typename Engine> void setChannelCapacity(Engine&, int, long) {}

template <typename Engine, typename... Args>
auto loadDecoderFilters(Engine& engine, int tableChannels, int, Args&&... args)
    -> decltype(engine.loadDecoderFilters(std::forward<Args>(args)..., tableChannels))
{
    return engine.loadDecoderFilters(std::forward<Args>(args)..., tableChannels);
}

template <typename Engine, typename... Args>
auto loadDecoderFilters(Engine& engine, int, long, Args&&... args) -> decltype(engine.loadDecoderFilters(std::forward<Args>(args)...))
{
    return engine.loadDecoderFilters(std::forward<Args>(args)...);
}

template <typename Engine, typename... Args>
auto tryLoadDecoderFilters(Engine& engine, int tableChannels, int, Args&&... args)
    -> decltype(engine.tryLoadDecoderFilters(std::forward<Args>(args)..., tableChannels))
{
    return engine.tryLoadDecoderFilters(std::forward<Args>(args)..., tableChannels);
}

template <typename Engine, typename... Args>
auto tryLoadDecoderFilters(Engine& engine, int, long, Args&&... args) -> decltype(engine.tryLoadDecoderFilters(std::forward<Args>(args)...))
{
    return engine.tryLoadDecoderFilters(std::forward<Args>(args)...);
}
} // namespace EngineCalls
