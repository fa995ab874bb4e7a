#pragma once

#include "engine/DirectionalHrtfs.h"

#include <cstddef>
#include <cstdint>

// The directional model of the measured dummy head the built-in filter sets are
// designed from (resources/hrtfs/builtin-directional.bin, embedded in the
// binary): what the parametric decoder renders with while no custom set is in
// use.
//
// Threads: get() parses the embedded file on its first call (a thread-safe
// static; it allocates about 2.6 MB and takes some tens of milliseconds), so
// the first call must come from a thread other than the audio thread: the
// engine's constructor makes it. Afterwards the model is constant and any
// thread may read it, the audio thread included.
namespace BuiltInDirectionalHrtfs
{
// The embedded model; when the embedded file is damaged, an empty model whose
// isUsable() is false.
const DirectionalHrtfs& get();

// The embedded file's bytes, as the binary holds them.
const uint8_t* getFileData() noexcept;
size_t getFileSize() noexcept;
} // namespace BuiltInDirectionalHrtfs
