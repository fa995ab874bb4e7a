#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Head-related impulse responses: per measurement its direction, the onset delays
// of both ears and both responses. Filled from a SOFA file by the reader in sofa/
// (readSofaFile) or from memory (assign).
//
// Either the record holds a set (fileId != 0, M >= 1, N >= 1, every array sized
// as documented) or it is empty (no arrays, all numbers 0). It owns its arrays.
//
// Only what the filter design can use is kept: the first maxKeptSamples samples
// of each response.
//
// Threads: none of its own. A reader fills a record that nobody else sees yet and
// then hands it over whole; the const accessors may be used from any number of
// threads while nobody modifies the record.
class HrirSet
{
public:
    // Samples kept per response: the design takes at most 51200 at the host's rate,
    // which from a file at up to 4 times that rate needs 4 x 51200.
    static constexpr int maxKeptSamples = 51200 * 4;
    // The kept responses (M * 2 * min(N, maxKeptSamples) floats) may take at most
    // 256 MiB; a file that claims more is refused before it is read.
    static constexpr uint64_t maxResponseBytes = uint64_t{ 1 } << 28;
    // Onset delays are kept up to this many samples, whatever N is.
    static constexpr int maxDelay = maxKeptSamples;
    // fileId of a set made in memory rather than read from a file.
    static constexpr int inMemoryId = -1;

    HrirSet() = default;
    ~HrirSet() = default;
    HrirSet(const HrirSet&) = delete;
    HrirSet& operator=(const HrirSet&) = delete;

    // Empties the record, then takes a set made in memory: `positions` holds
    // (azimuth, elevation, distance) per measurement, `delays` (left, right) per
    // measurement or nullptr for none, `responses` M x 2 x N samples. The values
    // are taken as given (no clamping or normalisation). Returns -1, leaving the
    // record empty, when M or N is below 1 or memory runs out.
    int assign(uint32_t sampleRate, int numMeasurements, int numSamples, const float* positions, const int32_t* delays,
               const float* responses);

    // Arrays a reader has filled and checked, sized as the accessors document.
    struct Arrays
    {
        std::unique_ptr<float[]> azimuths, elevations, distances;
        std::unique_ptr<int32_t[]> delays;
        std::unique_ptr<float[]> impulseResponses;
    };

    // Empties the record, then takes over `arrays` without copying them. The
    // caller vouches for the sizes: M >= 1, 1 <= N <= maxKeptSamples, every array
    // present, and id != 0.
    void adopt(int id, uint32_t sampleRate, int numMeasurements, int numSamples, Arrays&& arrays) noexcept;

    // Releases the arrays and sets every number to 0.
    void clear() noexcept;

    bool holdsSet() const noexcept { return fileId != 0; }
    int getFileId() const noexcept { return fileId; }
    int getNumSamples() const noexcept { return numSamples; }
    uint32_t getSampleRate() const noexcept { return sampleRate; }
    int getNumMeasurements() const noexcept { return numMeasurements; }

    // Per measurement; degrees, degrees, metres. A negative azimuth in the file
    // has had 360 added once.
    const float* getAzimuths() const noexcept { return azimuths.get(); }
    const float* getElevations() const noexcept { return elevations.get(); }
    const float* getDistances() const noexcept { return distances.get(); }

    // 2 x M onset delays in samples (left of measurement m at 2m, right at
    // 2m + 1), each within 0..maxDelay; they may exceed N.
    const int32_t* getDelays() const noexcept { return delays.get(); }

    // M x 2 x N samples: measurement, then ear (0 left, 1 right), then sample;
    // the largest magnitude is at most 1.
    const float* getImpulseResponses() const noexcept { return impulseResponses.get(); }
    const float* getResponse(int measurement, int ear) const noexcept
    {
        return impulseResponses.get() + ((size_t) measurement * 2 + (size_t) ear) * (size_t) numSamples;
    }

private:
    int fileId = 0;
    int numSamples = 0;
    uint32_t sampleRate = 0;
    int numMeasurements = 0;
    std::unique_ptr<int32_t[]> delays;
    std::unique_ptr<float[]> azimuths;
    std::unique_ptr<float[]> elevations;
    std::unique_ptr<float[]> distances;
    std::unique_ptr<float[]> impulseResponses;
};
