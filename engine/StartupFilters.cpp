#include "engine/DecoderFilters.h"

#include <array>
#include <cstddef>

namespace
{
// A plain first-order decoder to two virtual cardioids facing the ears,
// used until the designed dummy-head tables replace it.
std::array<float, DecoderFilters::tableSize> makeStartupTable()
{
    std::array<float, DecoderFilters::tableSize> table {};
    auto tap0 = [&table](int ear, int channel) -> float&
    { return table[(size_t) ((ear * DecoderFilters::numChannels + channel) * DecoderFilters::tableLength)]; };

    tap0(0, 0) = 0.5f;
    tap0(1, 0) = 0.5f;
    tap0(0, 1) = 0.5f;  // Y points left
    tap0(1, 1) = -0.5f;
    return table;
}

const std::array<float, DecoderFilters::tableSize> startupTable = makeStartupTable();
} // namespace

const float* getStartupFilterTable()
{
    return startupTable.data();
}
