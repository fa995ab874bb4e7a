/*
 * Holds impulse responses and their positions and delays in five arrays that are replaced
 * together. assign() copies the caller's data into local arrays, while move assignment takes those
 * of another record; both then pass them to adopt(), which drops the old contents and sets arrays
 * and counts as one step.
 */
#include "design/HrirRecord.h"

#include <cstring>
#include <new>

namespace
{
// Gives null rather than throwing when memory runs out; numeric elements start uninitialised, so
// assign() has to write each one.
template <typename T> std::unique_ptr<T[]> allocateArray(size_t count)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}
} // namespace

template <typename Sample> HrirRecord<Sample>& HrirRecord<Sample>::operator=(HrirRecord&& other) noexcept
{
    if (this != &other)
    {
        Arrays arrays{ std::move(other.azimuths), std::move(other.elevations), std::move(other.distances), std::move(other.delays),
                       std::move(other.impulseResponses) };
        adopt(other.fileId, other.sampleRate, other.numMeasurements, other.numSamples, std::move(arrays));
        // The moved-out record still has its old counts; clearing it keeps them from describing
        // arrays it no longer owns.
        other.clear();
    }
    return *this;
}

template <typename Sample> void HrirRecord<Sample>::clear() noexcept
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

template <typename Sample> void HrirRecord<Sample>::adopt(int id, Rate rate, int measurements, int samples, Arrays&& arrays) noexcept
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

template <typename Sample>
int HrirRecord<Sample>::assign(Rate rate, int measurements, int samples, const Sample* positions, const Delay* pairs,
                               const Sample* responses)
{
    // Clearing first means each -1 below leaves an empty record, and that the inputs must not
    // point into this record's own arrays.
    clear();
    if (measurements < 1 || samples < 1 || positions == nullptr || responses == nullptr)
        return -1;
    const size_t m = (size_t) measurements, n = (size_t) samples;
    // The product is formed in 64 bits and the limit divided, so neither side overflows: 1000
    // measurements of 256 samples give 512000 values, or 2048000 bytes as 4-byte floats.
    if ((uint64_t) m * 2 * n > maxResponseBytes / sizeof(Sample))
        return -1;

    Arrays arrays{ allocateArray<Sample>(m), allocateArray<Sample>(m), allocateArray<Sample>(m), allocateArray<Delay>(2 * m),
                   allocateArray<Sample>(m * 2 * n) };
    if (! arrays.azimuths || ! arrays.elevations || ! arrays.distances || ! arrays.delays || ! arrays.impulseResponses)
        return -1;

    for (size_t j = 0; j < m; ++j)
    {
        arrays.azimuths[j] = positions[3 * j];
        arrays.elevations[j] = positions[3 * j + 1];
        arrays.distances[j] = positions[3 * j + 2];
        // Without pairs, both delays of the measurement are zero.
        arrays.delays[2 * j] = pairs != nullptr ? pairs[2 * j] : 0;
        arrays.delays[2 * j + 1] = pairs != nullptr ? pairs[2 * j + 1] : 0;
    }
    std::memcpy(arrays.impulseResponses.get(), responses, sizeof(Sample) * m * 2 * n);

    adopt(inMemoryId, rate, measurements, samples, std::move(arrays));
    return 0;
}

// The member templates are defined in this file, so other files can link only against the sample
// types instantiated here.
template class HrirRecord<float>;
template class HrirRecord<double>;
