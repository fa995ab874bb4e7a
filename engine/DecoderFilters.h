#pragma once

#include "engine/Ambisonics.h"

// Shapes shared by everything that makes or consumes decoder filters.

namespace DecoderFilters
{
constexpr int numEars = 2;
// ACN channels per ear the engine can play: those of seventh order.
constexpr int numChannels = Ambisonics::maxChannels;
constexpr int partitionSize = 512;
constexpr int maxPartitions = 100;
constexpr int maxFilterLength = partitionSize * maxPartitions; // 51200 taps

// A built-in table: 512 taps per ear and channel, laid out ear-major, then channel,
// then tap. Those of orders 1..3 (and the startup set) carry 16 channels.
constexpr int tableLength = partitionSize;
constexpr int tableSize = numEars * Ambisonics::tableChannels * tableLength; // 16384 floats
// A built-in table converted to another rate may run longer, in the same layout.
constexpr int maxStagedLength = 2 * partitionSize;
} // namespace DecoderFilters

enum class HrirSource : int
{
    BuiltIn = 0,
    CustomSofa = 1
};

// How the ambisonic field becomes the two ear signals: the linear decoder's
// filters alone, or the parametric decoder, which steers those filters' output
// by the directions and diffuseness it finds in the field (first and second
// order; third-order input keeps the linear decoder).
enum class DecoderMode : int
{
    linear = 0,
    parametric = 1
};

enum DecoderFilterType : int
{
    StartupSet = 0,
    Youtube360 = 1,
    Stellhorn = 2,
    Facebook360 = 3
};

// The table the engine runs from construction until the first selection.
// Returns DecoderFilters::tableSize floats in the built-in table layout.
const float* getStartupFilterTable();
