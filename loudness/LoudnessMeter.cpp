#include "loudness/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace
{
// The library's loudness of a mean square: 10 log10(energy) - 0.691.
constexpr double loudnessOffset = -0.691;
constexpr int momentaryBlocks = 4, shortTermBlocks = 30;

double loudnessOfEnergy(double energy) noexcept
{
    return energy > 0.0 ? 10.0 * std::log10(energy) + loudnessOffset : LoudnessMeter::noValue;
}
// The larger ear's peak in dB, from the library's reading of each channel.
double largestPeakDb(ebur128_state* library, int (*peakOf)(ebur128_state*, unsigned int, double*)) noexcept
{
    double largest = 0.0;
    for (unsigned c = 0; c < (unsigned) LoudnessMeter::numChannels; ++c)
    {
        double peak = 0.0;
        if (peakOf(library, c, &peak) == EBUR128_SUCCESS && peak > largest)
            largest = peak;
    }
    return LoudnessMeter::decibelsOfPeak(largest);
}
} // namespace

struct LoudnessMeter::State
{
    ebur128_state* library = nullptr;
    // The two ears interleaved, as the library reads them.
    float interleaved[(size_t) chunkFrames * numChannels];

    // The K-weighted mean square of each whole 100 ms since prepare, the last
    // shortTermBlocks of them (newest at latest); 0 for the time before the first.
    double blockEnergy[shortTermBlocks] = {};
    int latest = shortTermBlocks - 1;
    int blocksSeen = 0;
    int framesPerBlock = 0;   // the library's 100 ms (rounded to whole frames)
    int framesToBoundary = 0; // until the current 100 ms is whole

    double meanOfLast(int blocks) const noexcept
    {
        double sum = 0.0;
        for (int k = 0; k < blocks; ++k)
            sum += blockEnergy[(latest - k + shortTermBlocks) % shortTermBlocks];
        return sum / blocks;
    }
};

void LoudnessMeter::StateDeleter::operator()(State* s) const noexcept
{
    if (s->library != nullptr)
        ebur128_destroy(&s->library);
    delete s;
}

LoudnessMeter::LoudnessMeter() noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::prepare(double sampleRate, Use use)
{
    state.reset();
    preparedRate = 0.0;
    replacedSamples = 0;
    // Written so that NaN fails too.
    if (! (sampleRate >= minSampleRate && sampleRate <= maxSampleRate))
        return false;

    const auto rate = (unsigned long) std::lround(sampleRate);
    std::unique_ptr<State, StateDeleter> fresh(new (std::nothrow) State);
    if (fresh == nullptr)
        return false;
    // Monitoring: histogram mode puts the gating blocks into fixed tables instead
    // of lists that grow (and allocate) while audio is added; without the range
    // the library's window is the momentary 400 ms, not 3 s.
    const int mode =
        use == Use::monitor
            ? EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM
            : EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK;
    fresh->library = ebur128_init((unsigned) numChannels, rate, mode);
    if (fresh->library == nullptr)
        return false;
    // Left and right count once each (channel weight 1), as the library's default
    // map already says; stated so that the measurement never depends on it.
    if (ebur128_set_channel(fresh->library, 0, EBUR128_LEFT) != EBUR128_SUCCESS ||
        ebur128_set_channel(fresh->library, 1, EBUR128_RIGHT) != EBUR128_SUCCESS)
        return false;

    fresh->framesPerBlock = (int) ((rate + 5) / 10);
    fresh->framesToBoundary = fresh->framesPerBlock;

    state = std::move(fresh);
    preparedRate = (double) rate;
    return true;
}

void LoudnessMeter::add(const float* left, const float* right, int n) noexcept
{
    if (state == nullptr || n <= 0 || left == nullptr || right == nullptr)
        return;

    State& s = *state;
    float* out = s.interleaved;
    for (int done = 0; done < n;)
    {
        // Pieces end where a 100 ms does, so that its sum is taken right there.
        const int frames = std::min({ n - done, chunkFrames, s.framesToBoundary });
        int64_t replaced = 0;
        for (int i = 0; i < frames; ++i)
        {
            float l = left[done + i], r = right[done + i];
            if (! std::isfinite(l))
            {
                l = 0.0f;
                ++replaced;
            }
            if (! std::isfinite(r))
            {
                r = 0.0f;
                ++replaced;
            }
            out[2 * i] = l;
            out[2 * i + 1] = r;
        }
        replacedSamples += replaced;
        // In histogram mode adding frames allocates nothing, so it cannot fail;
        // a programme's list that cannot grow loses that block's gating only.
        ebur128_add_frames_float(s.library, out, (size_t) frames);
        done += frames;

        if ((s.framesToBoundary -= frames) == 0)
        {
            s.framesToBoundary = s.framesPerBlock;
            // The library's loudness of the last 100 ms back to its mean square
            // (a window of whole milliseconds: at rates that are no multiple of
            // 10 Hz it is a frame shorter than the block).
            double lufs = noValue;
            double energy = 0.0;
            if (ebur128_loudness_window(s.library, 100, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs))
                energy = std::pow(10.0, (lufs - loudnessOffset) / 10.0);
            s.latest = (s.latest + 1) % shortTermBlocks;
            s.blockEnergy[s.latest] = energy;
            s.blocksSeen = std::min(s.blocksSeen + 1, shortTermBlocks);
        }
    }
}

double LoudnessMeter::momentaryLufs() const noexcept
{
    if (state == nullptr || state->blocksSeen == 0)
        return noValue;
    return loudnessOfEnergy(state->meanOfLast(momentaryBlocks));
}

double LoudnessMeter::shortTermLufs() const noexcept
{
    if (state == nullptr || state->blocksSeen == 0)
        return noValue;
    return loudnessOfEnergy(state->meanOfLast(shortTermBlocks));
}

double LoudnessMeter::integratedLufs() const noexcept
{
    double lufs = noValue;
    if (state == nullptr || ebur128_loudness_global(state->library, &lufs) != EBUR128_SUCCESS || std::isnan(lufs))
        return noValue;
    return lufs;
}

double LoudnessMeter::loudnessRangeLu() const noexcept
{
    double lu = 0.0;
    if (state == nullptr || ebur128_loudness_range(state->library, &lu) != EBUR128_SUCCESS || ! std::isfinite(lu))
        return 0.0;
    return lu;
}

double LoudnessMeter::maxTruePeakDbtp() const noexcept
{
    // The library answers the larger of the oversampled and the sample peak.
    return state == nullptr ? noValue : largestPeakDb(state->library, ebur128_true_peak);
}

double LoudnessMeter::maxSamplePeakDbfs() const noexcept
{
    return state == nullptr ? noValue : largestPeakDb(state->library, ebur128_sample_peak);
}

LoudnessMeter::Reading LoudnessMeter::read() const noexcept
{
    Reading r;
    r.momentaryLufs = momentaryLufs();
    r.shortTermLufs = shortTermLufs();
    r.integratedLufs = integratedLufs();
    r.loudnessRangeLu = loudnessRangeLu();
    r.maxTruePeakDbtp = maxTruePeakDbtp();
    r.maxSamplePeakDbfs = maxSamplePeakDbfs();
    return r;
}

double LoudnessMeter::decibelsOfPeak(double peak) noexcept
{
    if (! (peak > 0.0))
        return noValue;
    return 20.0 * std::log10(peak);
}
