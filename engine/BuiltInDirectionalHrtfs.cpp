/*
 * Exposes the bounds of a data file linked into the binary and turns it into a model: get() passes
 * that address and length to the reader once, then returns the same object.
 */
#include "engine/BuiltInDirectionalHrtfs.h"

#include "engine/DirectionalHrtfsFile.h"

// Symbols of the embedded file (engine/BuiltInDirectionalData.S).
extern "C" const uint8_t sferavoxBuiltInDirectional[];
extern "C" const uint8_t sferavoxBuiltInDirectionalEnd[];

namespace BuiltInDirectionalHrtfs
{
const uint8_t* getFileData() noexcept
{
    return sferavoxBuiltInDirectional;
}

size_t getFileSize() noexcept
{
    return (size_t) (sferavoxBuiltInDirectionalEnd - sferavoxBuiltInDirectional);
}

const DirectionalHrtfs& get()
{
    static const DirectionalHrtfs model = DirectionalHrtfsFile::read(getFileData(), getFileSize());
    return model;
}
} // namespace BuiltInDirectionalHrtfs
