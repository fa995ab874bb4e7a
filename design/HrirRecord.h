#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

// Head-related impulse responses: per measurement its direction, the onset delays
// of both ears and both responses, in float or double samples.
//
// HrirSet (float) is the product's record: filled from a SOFA file by the reader
// in sofa/ (readSofaFile: normalised, responses cut to maxKeptSamples, whole
// sample delays) or from memory (assign). The double record holds a set as the
// file stores it (readSofaFileAsStored) or a set aligned for the magnitude
// least-squares fit (alignedForMagnitudeLs); its delays and rate are kept as
// written, so they are doubles too.
//
// Either the record holds a set (fileId != 0, M >= 1, N >= 1, every array sized
// as documented) or it is empty (no arrays, all numbers 0). It owns its arrays.
//
// Threads: none of its own. A reader fills a record that nobody else sees yet and
// then hands it over whole; the const accessors may be used from any number of
// threads while nobody modifies the record.
template <typename SampleType> class HrirRecord
{
public:
    static_assert(std::is_same_v<SampleType, float> || std::is_same_v<SampleType, double>, "float or double samples");
    static constexpr bool isFloat = std::is_same_v<SampleType, float>;
    using Sample = SampleType;
    // Whole samples and whole hertz in the float record; as written in the double one.
    using Delay = std::conditional_t<isFloat, int32_t, double>;
    using Rate = std::conditional_t<isFloat, uint32_t, double>;

    // Samples kept per response: the design takes at most 51200 at the host's rate,
    // which from a file at up to 4 times that rate needs 4 x 51200.
    static constexpr int maxKeptSamples = 51200 * 4;
    // The kept responses (M * 2 * min(N, maxKeptSamples) samples) may take at most
    // 256 MiB; a file that claims more is refused before it is read.
    static constexpr uint64_t maxResponseBytes = uint64_t{ 1 } << 28;
    // Onset delays are kept up to this many samples, whatever N is.
    static constexpr int maxDelay = maxKeptSamples;
    // fileId of a set made in memory rather than read from a file.
    static constexpr int inMemoryId = -1;

    HrirRecord() = default;
    ~HrirRecord() = default;
    HrirRecord(const HrirRecord&) = delete;
    HrirRecord& operator=(const HrirRecord&) = delete;
    HrirRecord(HrirRecord&& other) noexcept { *this = std::move(other); }
    HrirRecord& operator=(HrirRecord&& other) noexcept;

    // Empties the record, then takes a set made in memory: `positions` holds
    // (azimuth, elevation, distance) per measurement, `delays` (left, right) per
    // measurement or nullptr for none, `responses` M x 2 x N samples. The values
    // are taken as given (no clamping or normalisation). Returns -1, leaving the
    // record empty, when M or N is below 1 or memory runs out.
    int assign(Rate sampleRate, int numMeasurements, int numSamples, const Sample* positions, const Delay* delays, const Sample* responses);

    // Arrays a reader has filled and checked, sized as the accessors document.
    struct Arrays
    {
        std::unique_ptr<Sample[]> azimuths, elevations, distances;
        std::unique_ptr<Delay[]> delays;
        std::unique_ptr<Sample[]> impulseResponses;
    };

    // Empties the record, then takes over `arrays` without copying them. The
    // caller vouches for the sizes: M >= 1, N >= 1 (at most maxKeptSamples in the
    // float record), every array present, and id != 0.
    void adopt(int id, Rate sampleRate, int numMeasurements, int numSamples, Arrays&& arrays) noexcept;

    // Releases the arrays and sets every number to 0.
    void clear() noexcept;

    bool holdsSet() const noexcept { return fileId != 0; }
    int getFileId() const noexcept { return fileId; }
    int getNumSamples() const noexcept { return numSamples; }
    Rate getSampleRate() const noexcept { return sampleRate; }
    int getNumMeasurements() const noexcept { return numMeasurements; }

    // Per measurement; degrees, degrees, metres (a file's cartesian positions are
    // turned into these). In the float record a negative azimuth in the file has
    // had 360 added once.
    const Sample* getAzimuths() const noexcept { return azimuths.get(); }
    const Sample* getElevations() const noexcept { return elevations.get(); }
    const Sample* getDistances() const noexcept { return distances.get(); }

    // 2 x M onset delays in samples (left of measurement m at 2m, right at
    // 2m + 1). In the float record each is within 0..maxDelay; they may exceed N.
    const Delay* getDelays() const noexcept { return delays.get(); }

    // M x 2 x N samples: measurement, then ear (0 left, 1 right), then sample. In
    // the float record the largest magnitude is at most 1.
    const Sample* getImpulseResponses() const noexcept { return impulseResponses.get(); }
    const Sample* getResponse(int measurement, int ear) const noexcept
    {
        return impulseResponses.get() + ((size_t) measurement * 2 + (size_t) ear) * (size_t) numSamples;
    }

private:
    int fileId = 0;
    int numSamples = 0;
    Rate sampleRate = 0;
    int numMeasurements = 0;
    std::unique_ptr<Delay[]> delays;
    std::unique_ptr<Sample[]> azimuths;
    std::unique_ptr<Sample[]> elevations;
    std::unique_ptr<Sample[]> distances;
    std::unique_ptr<Sample[]> impulseResponses;
};

extern template class HrirRecord<float>;
extern template class HrirRecord<double>;

// The product's record, which the engine and the processor hand around.
using HrirSet = HrirRecord<float>;
