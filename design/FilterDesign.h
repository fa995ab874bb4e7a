#pragma once

#include "design/HrirRecord.h"
#include "engine/CustomFilterSource.h"
#include "engine/DecoderFilters.h"

#include <complex>
#include <memory>
#include <vector>

// Decoder filters designed from measured head-related impulse responses: a
// virtual-loudspeaker binaural decoder. Each of 32 fixed loudspeaker directions
// takes the responses of the nearest measurement, delayed by their onset delays
// and resampled (band-limited) to the processing rate when the rates differ; the
// 32 response pairs are shifted to a common onset and summed, weighted by a
// 32 x 16 mode-matching decoding matrix, into one filter per ear and ambisonic
// channel of up to 51200 taps. Last, the set is scaled to the diffuse-field level
// of the built-in set of the input's order for the rate, since measured sets
// differ in level by tens of dB. The classic design stops at third order: 32
// loudspeakers carry no more (a higher input order gets the third-order set).
namespace FilterDesign
{
constexpr int numDirections = 32;
constexpr int maxLength = DecoderFilters::maxFilterLength; // 51200
constexpr float targetDistance = 1.0f;
constexpr int fadeLength = 10;

struct Direction
{
    float azimuth, elevation; // degrees; azimuth from the front toward the left
    int targetAzimuth;        // whole degrees, 0..359: truncated, 360 added when negative
    int targetElevation;      // whole degrees, truncated
};

// Eight cube corners (24..31) and 24 further points; together they make the
// real SN3D harmonics of orders 0..3 orthogonal over the directions.
extern const Direction directions[numDirections];

// Weight of ACN channel c in the feed of loudspeaker l: decoderMatrix[l][c].
extern const float decoderMatrix[numDirections][Ambisonics::tableChannels];

// The measurement whose mismatch |elevation difference| + |azimuth difference| +
// |distance difference| is smallest; azimuths are compared the shorter way round
// the circle. Among equal mismatches the later measurement wins. -1 for an empty
// set.
int findNearestMeasurement(const HrirSet& set, int targetAzimuth, int targetElevation, float distance) noexcept;
// The same over `count` positions given as arrays (azimuths within 0..360).
int findNearestMeasurement(const float* azimuths, const float* elevations, const float* distances, int count, int targetAzimuth,
                           int targetElevation, float distance) noexcept;

// How many of the 32 directions have no measurement within `withinDegrees`
// (angle on the sphere): there the decoder plays the response of a direction
// further away. All 32 for an empty set.
int countUncoveredDirections(const HrirSet& set, float withinDegrees) noexcept;

// Onset delay in samples of one ear of a measurement, kept within 0..maxLength.
int delayOf(const HrirSet& set, int measurement, int ear) noexcept;

// Fills left and right (maxLength samples each) with the nearest measurement's
// responses, each starting at its onset delay; zeros for an empty set. When a
// response does not fit, the last ten samples of both fade to zero.
void fetchNearestHrir(const HrirSet& set, float* left, float* right, int targetAzimuth, int targetElevation, float distance) noexcept;
} // namespace FilterDesign

// The directions of an HRIR set as the magnitude-least-squares design sees them
// (unit vectors; distances ignored), and the highest order up to requestedOrder
// its grid carries (MagLsGrid::findSupportedOrder). 0 for an empty set. Any
// thread but the audio thread.
int findMagLsSupportedOrder(const HrirSet& set, int requestedOrder);

// The measurements the magnitude-least-squares design fits, in the set's order:
// every one whose position is a finite number, or for a grid of more than 4608
// directions one per cell of an equal-area grid of that many cells. Any thread
// but the audio thread; throws std::bad_alloc when memory runs out.
std::vector<int> magLsMeasurementsOf(const HrirSet& set);

// Whether the set's responses carry a room: more than -40 dB of their energy
// lies beyond the 1024 taps (at the set's rate, from the earliest onset) that
// the magnitude-least-squares design fits. Such sets are designed the classic
// way, which keeps every tap. Any thread but the audio thread (it reads the
// whole set).
bool holdsRoomResponses(const HrirSet& set) noexcept;

// Whether the set's responses end as a head's responses do: a DC offset (the
// last quarter's mean, relative to each response's peak, above 2 % on average
// over the set) or a tail that never decays (more than 10 % of the energy in
// the last quarter, on average) is no head's response, and the design refuses
// such a set as implausible. Sets shorter than about 2 ms are not judged.
// Any thread but the audio thread.
bool hasPlausibleTails(const HrirSet& set) noexcept;

// The one change of precision on the way to the magnitude-least-squares fit:
// the given measurements of `set` in double, in that order, each response placed
// at its onset delay less `commonDelay` within `taps` taps (samples that would
// land before the first tap are skipped; a response cut at the end fades out
// over its last 32 taps). The record's delays are all 0 and its rate is `rate`.
// Throws std::bad_alloc when memory runs out.
HrirRecord<double> alignedForMagnitudeLs(const HrirSet& set, const std::vector<int>& measurements, int taps, int commonDelay, double rate);

// Designs one decoder filter set from an HRIR set for a processing rate, and
// keeps the result until the next design or release().
//
// Magnitude least squares (the default for custom sets): the offline designer
// of the built-in tables (design/MagLsDesign) run on the set at its own rate, at
// the input's order 1..7 or the highest the grid carries: a complex fit up to
// 1.5 kHz (2 kHz above third order), magnitudes above, with area quadrature weights
// and Tikhonov regularisation for grids that are not full-sphere quadratures;
// the filters are FFT-length (at least 512 taps at the set's rate, W peak placed
// about 2 ms in), converted to the processing rate and loudness matched as below.
// Classic: the virtual-loudspeaker design described above; also used for sets
// that hold room responses (holdsRoomResponses), whatever the method asked.
//
// Threads: none of its own; one thread at a time. design() allocates its work
// buffers (about 20 MB; up to 41 MB at seventh order) on first use and makes
// FFT plans (under DesignFft's process-wide lock), so it belongs on a loader
// thread, never on the audio thread.
class DecoderFilterDesigner
{
public:
    static constexpr int filterStride = FilterDesign::maxLength;

    enum Result : int
    {
        designed = 0,
        outOfMemory = -1, // the work buffers or the rate converter could not be had
        silent = -2,      // no taps (an empty set, nothing left at this rate) or none reaching 1e-9
        implausible = -3  // once level matched, louder than the built-in set by more than maxExcessDb somewhere
    };

    // How far the level-matched set's diffuse-field level may exceed the
    // built-in set's at any frequency (third-octave means from lowestBoundHz to
    // the lower Nyquist frequency) before the set counts as no head's response:
    // a DC offset, a tail that never decays, unwritten data of ordinary size.
    static constexpr double maxExcessDb = 12.0;
    static constexpr double lowestBoundHz = 20.0;

    // `order` (1..7, others count as 3) is that of the input the set will play:
    // the level is matched over the channels it uses, since a set truncated to a
    // lower order loses part of its diffuse-field power (above third order,
    // against the built-in set of the order designed, which this decodes if need
    // be: BuiltInFilters::prepareHighOrders). The classic design makes a
    // third-order set for any order above 3. Only a designed set is worth
    // playing; after the other results the filters are not to be used.
    Result design(const HrirSet& set, int sampleRate, int order = 3, CustomDesign method = CustomDesign::classic) noexcept;

    // Order the last magnitude-least-squares design was made at: the input's
    // order, or lower when the grid cannot carry it. 0 after a classic design.
    int getDesignedOrder() const noexcept { return designedOrder; }

    // Frees the work buffers and forgets the result.
    void release() noexcept;

    // ACN channels per ear of the designed set's layout: 16 for sets of third
    // order and below (channels above their order zero), (order + 1)^2 for a
    // magnitude-least-squares set designed above third order.
    int getChannelCount() const noexcept { return channelCount; }

    // The designed filters: getLength() taps each, filterStride apart,
    // taps[(ear * getChannelCount() + channel) * filterStride + tap].
    const float* getFilters() const noexcept { return filters.get(); }
    const float* getFilter(int ear, int channel) const noexcept
    {
        return filters.get() + (size_t) (ear * channelCount + channel) * filterStride;
    }

    int getLength() const noexcept { return length; }                 // L, 0..51200
    int getPartitionCount() const noexcept;                           // ceil(L / 512)
    int getResponseLength() const noexcept { return responseLength; } // n: samples per direction at this rate
    int getOnset() const noexcept { return onset; }                   // D: where every louder-ear peak lands
    int getLargestShift() const noexcept { return largestShift; }     // S
    int getPeakIndex(int direction) const noexcept { return peaks[direction]; }
    float getLevelGain() const noexcept { return levelGain; } // applied to every tap for the level
    // The largest excess over the built-in set found by the last level match, dB.
    double getLargestExcessDb() const noexcept { return largestExcessDb; }

private:
    Result designClassic(const HrirSet& set, int sampleRate, int order) noexcept;
    Result designMagnitudeLs(const HrirSet& set, int sampleRate, int order) noexcept;
    Result matchLevel(int sampleRate, int order) noexcept;
    // Work buffers, the filters for `channels` per ear (kept when they hold as many).
    bool allocate(int channels) noexcept;
    float* response(int ear, int direction) noexcept
    {
        return responses.get() + (size_t) (ear * FilterDesign::numDirections + direction) * FilterDesign::maxLength;
    }

    std::unique_ptr<float[]> scratch;                 // 2 x 51200: one direction's responses with their delays
    std::unique_ptr<float[]> responses;               // 2 ears x 32 directions x 51200, at the processing rate
    std::unique_ptr<float[]> filters;                 // 2 ears x filterCapacity channels x 51200
    std::unique_ptr<double[]> samples;                // 65536: one filter in double for the level's transforms
    std::unique_ptr<std::complex<double>[]> spectrum; // 2 x 32769: both ears' bins of a 65536-point transform
    int length = 0;
    int designedOrder = 0;
    int channelCount = Ambisonics::tableChannels;
    int filterCapacity = 0;
    int responseLength = 0;
    int onset = 0;
    int largestShift = 0;
    float levelGain = 1.0f;
    double largestExcessDb = 0.0;
    int peaks[FilterDesign::numDirections] = {};
};
