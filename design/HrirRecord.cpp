#include "design/HrirRecord.h"

#include <cstring>
#include <new>

namespace
{
template <typename T> std::unique_ptr<T[]> allocateArray(size_t count)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}
} // namespace

void HrirSet::clear() noexcept
{
    delays.reset();
    azimuths.reset();
    elevations.reset();
    distances.reset();
    impulseResponses.reset();
    fileId = 0;
    numSamples = 0;
    sampleRate = 0;
    numMeasurements = 0;
}

void HrirSet::adopt(int id, uint32_t rate, int measurements, int samples, Arrays&& arrays) noexcept
{
    clear();
    fileId = id;
    numSamples = samples;
    sampleRate = rate;
    numMeasurements = measurements;
    azimuths = std::move(arrays.azimuths);
    elevations = std::move(arrays.elevations);
    distances = std::move(arrays.distances);
    delays = std::move(arrays.delays);
    impulseResponses = std::move(arrays.impulseResponses);
}

int HrirSet::assign(uint32_t rate, int measurements, int samples, const float* positions, const int32_t* pairs, const float* responses)
{
    clear();
    if (measurements < 1 || samples < 1 || positions == nullptr || responses == nullptr)
        return -1;
    const size_t m = (size_t) measurements, n = (size_t) samples;
    if ((uint64_t) m * 2 * n > maxResponseBytes / sizeof(float))
        return -1;

    auto newAzimuths = allocateArray<float>(m);
    auto newElevations = allocateArray<float>(m);
    auto newDistances = allocateArray<float>(m);
    auto newDelays = allocateArray<int32_t>(2 * m);
    auto newResponses = allocateArray<float>(m * 2 * n);
    if (! newAzimuths || ! newElevations || ! newDistances || ! newDelays || ! newResponses)
        return -1;

    for (size_t j = 0; j < m; ++j)
    {
        newAzimuths[j] = positions[3 * j];
        newElevations[j] = positions[3 * j + 1];
        newDistances[j] = positions[3 * j + 2];
        newDelays[2 * j] = pairs != nullptr ? pairs[2 * j] : 0;
        newDelays[2 * j + 1] = pairs != nullptr ? pairs[2 * j + 1] : 0;
    }
    std::memcpy(newResponses.get(), responses, sizeof(float) * m * 2 * n);

    fileId = inMemoryId;
    numSamples = samples;
    sampleRate = rate;
    numMeasurements = measurements;
    azimuths = std::move(newAzimuths);
    elevations = std::move(newElevations);
    distances = std::move(newDistances);
    delays = std::move(newDelays);
    impulseResponses = std::move(newResponses);
    return 0;
}
