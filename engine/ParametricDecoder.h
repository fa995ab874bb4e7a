#pragma once

#include "engine/DirectionalHrtfs.h"
#include "engine/FilterBank.h"
#include "engine/RealFft.h"

// Where the decoder's per-bin planes lie (see ParametricDecoder::planes).
namespace ParametricDecoderPlanes
{
constexpr int paddedBins = RealFft::numChunks * RealFft::chunkBins;
constexpr int statePlane = 0, mixPlane = 5, productPlane = 13, numPlanes = 23;
constexpr size_t planeFloats = paddedBins;
} // namespace ParametricDecoderPlanes

// The signal-dependent decoder for first- and second-order input. It works on a
// short-time Fourier transform of the rotated field (Hann frames of 512 samples,
// a hop of 256, zero-padded to 1024 points, overlap-added), so that it adds the
// same 512 samples of latency as the linear decoder for any host block size.
//
// Per bin, the linear decoder's output (the first 512 taps of the filters
// playing, taken from the bank's first partition) is the prototype. Per band
// (about a sixth of an octave) the first-order part of the field's covariance,
// smoothed over 40 ms, gives a model: one plane wave, or two found in closed
// form in the covariance's two-dimensional signal subspace, over an isotropic
// remainder, with how well the model explains the covariance. Per bin a 2 x 2
// mix then turns the prototype into the output: it maps the prototype's
// response to each wave onto the head's response for that direction
// (interpolated between measured directions, at the level of the filters
// playing), and matches the ear covariance of the waves rendered so plus the
// rest of the field as the prototype renders it. Where the model does not fit,
// where the field is diffuse, below 400-600 Hz and above the band the head's
// measurement covers, the mix leans toward no change: the output is the linear
// decoder's.
//
// Threads: construction allocates (any non-audio thread). Everything else
// belongs to the audio thread: it allocates nothing, takes no lock, never waits.
class ParametricDecoder
{
public:
    static constexpr int frameSize = 512;
    static constexpr int hopSize = 256;
    static constexpr int fftSize = RealFft::size; // 1024
    static constexpr int numBins = fftSize / 2 + 1;
    static constexpr int latencySamples = frameSize;
    static constexpr int maxChannels = 9; // second order
    static constexpr int maxBands = 64;

    // Throws std::bad_alloc when a buffer or FFT plan cannot be made.
    ParametricDecoder();
    ~ParametricDecoder();
    ParametricDecoder(const ParametricDecoder&) = delete;
    ParametricDecoder& operator=(const ParametricDecoder&) = delete;

    // Forgets every signal held (frames, covariances, overlap) so that the next
    // output starts from silence.
    void reset() noexcept;

    // Takes `sampleCount` samples of `channelCount` (4 or 9) rotated channels and
    // writes the ear signals, 512 samples late. `prototype` is the linear bank in
    // use (its first partition is read), `model` the head to render with and
    // `sampleRate` the rate they are for; a null model or a rate of zero plays the
    // prototype alone.
    void process(const float* const* channels, int channelCount, int sampleCount, const FilterBank& prototype,
                 const DirectionalHrtfs* model, double sampleRate, float* left, float* right) noexcept;

    // For tests: 0 makes the target the prototype's covariance everywhere (the
    // output is then the linear decoder's); 1 (the default) lets the model act.
    void setModelInfluence(float amount) noexcept { modelInfluence = amount < 0.0f ? 0.0f : amount > 1.0f ? 1.0f : amount; }

private:
    struct Band
    {
        int first = 0, end = 0;
        float basis[4][4] = { { 1, 0, 0, 0 }, { 0, 1, 0, 0 }, { 0, 0, 1, 0 }, { 0, 0, 0, 1 } }; // its eigenvectors at the last analysis
    };

    // What the model makes of one band for the current hop.
    struct BandModel
    {
        int directions = 0;                   // 0..3 (the one-wave and two-wave models together)
        DirectionalHrtfs::Neighbours near[3]; // per direction
        float share[3] = {};                  // of the field's energy, per direction
        float diffuseShare = 0.0f;
        float fit = 0.0f;                   // 1: the target is the model's, 0: the prototype's
        float harmonics[3][9] = {};         // per direction, SN3D to second order
        int one = -1, twoA = -1, twoB = -1; // which directions are the one-wave and the two-wave model's
        float twoWeight = 0.0f;             // how far the two-wave model holds
    };

    void processHop(int channelCount, const FilterBank& prototype) noexcept;
    void analyseBands(int phase) noexcept;
    void updateMixes(int phase, const FilterBank& prototype) noexcept;
    void setIdentity(int bin) noexcept;
    void interpolateAround(int bin) noexcept;
    void prepareLevels(const FilterBank& prototype, int channelCount) noexcept;

    RealFft forward{ RealFft::Direction::forward };
    RealFft inverse{ RealFft::Direction::inverse };

    AlignedFloats history;    // maxChannels x frameSize, oldest first
    AlignedFloats frame;      // fftSize, upper half zero
    AlignedFloats window;     // frameSize
    AlignedFloats spectra;    // maxChannels x numChunks x chunkFloats
    AlignedFloats earSpectra; // 2 x numChunks x chunkFloats
    AlignedFloats earFrame;   // fftSize
    AlignedFloats overlap;    // 2 x ringSize
    // Per-bin planes of paddedBins floats: the smoothed prototype covariance
    // (|p0|^2, |p1|^2, Re and Im of p0 p1*) and omni energy; the mix (t00, t01,
    // t10, t11, real and imaginary parts); the smoothed real part of the
    // first-order covariance (upper triangle).
    static constexpr int statePlane = ParametricDecoderPlanes::statePlane, mixPlane = ParametricDecoderPlanes::mixPlane,
                         productPlane = ParametricDecoderPlanes::productPlane, numPlanes = ParametricDecoderPlanes::numPlanes;
    static constexpr size_t planeFloats = ParametricDecoderPlanes::planeFloats;
    static constexpr int updateInterval = 2;
    static constexpr int analysisInterval = 2;
    AlignedFloats planes;
    float* plane(int index) noexcept { return planes.data() + (size_t) index * planeFloats; }
    // Per bin, levelFloats floats: the squared gain from the head's level to the
    // filters' and the bin's position on the head's frequency grid.
    static constexpr int levelFloats = 2;
    AlignedFloats levelMatch;
    double runningSums[2][numBins + 1] = {}; // scratch of prepareLevels
    int bandOfBin[numBins] = {};
    static constexpr int ringSize = 2048;

    Band bands[maxBands];
    BandModel models[maxBands];
    int numBands = 0;

    int fill = 0;     // samples of the current hop received
    int64_t time = 0; // samples received since reset
    int hopsSinceReset = 0;
    int channelsInUse = 0;

    const DirectionalHrtfs* model = nullptr;
    double rate = 0.0;
    const void* levelsFor = nullptr; // the bank levelMatch was made for
    const DirectionalHrtfs* levelsModel = nullptr;
    double levelsRate = 0.0;
    int levelsChannels = 0;
    int activeEnd = 0; // bins below this may be steered
    float modelInfluence = 1.0f;
};
