#include "loudness/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <new>

struct LoudnessMeter::State
{
    ebur128_state* library = nullptr;
    // The two ears interleaved, as the library reads them.
    float interleaved[(size_t) chunkFrames * numChannels];
};

void LoudnessMeter::StateDeleter::operator()(State* s) const noexcept
{
    if (s->library != nullptr)
        ebur128_destroy(&s->library);
    delete s;
}

LoudnessMeter::LoudnessMeter() noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

bool LoudnessMeter::prepare(double sampleRate)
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
    // Histogram mode: the gating blocks and short-term values go into fixed
    // tables instead of lists that grow (and allocate) while audio is added.
    const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                     EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM;
    fresh->library = ebur128_init((unsigned) numChannels, rate, mode);
    if (fresh->library == nullptr)
        return false;
    // Left and right count once each (channel weight 1), as the library's default
    // map already says; stated so that the measurement never depends on it.
    if (ebur128_set_channel(fresh->library, 0, EBUR128_LEFT) != EBUR128_SUCCESS ||
        ebur128_set_channel(fresh->library, 1, EBUR128_RIGHT) != EBUR128_SUCCESS)
        return false;

    state = std::move(fresh);
    preparedRate = (double) rate;
    return true;
}

void LoudnessMeter::add(const float* left, const float* right, int n) noexcept
{
    if (state == nullptr || n <= 0 || left == nullptr || right == nullptr)
        return;

    float* out = state->interleaved;
    for (int done = 0; done < n;)
    {
        const int frames = std::min(n - done, chunkFrames);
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
        // In histogram mode adding frames allocates nothing, so it cannot fail.
        ebur128_add_frames_float(state->library, out, (size_t) frames);
        done += frames;
    }
}

double LoudnessMeter::momentaryLufs() const noexcept
{
    double lufs = noValue;
    if (state == nullptr || ebur128_loudness_momentary(state->library, &lufs) != EBUR128_SUCCESS || std::isnan(lufs))
        return noValue;
    return lufs;
}

double LoudnessMeter::shortTermLufs() const noexcept
{
    double lufs = noValue;
    if (state == nullptr || ebur128_loudness_shortterm(state->library, &lufs) != EBUR128_SUCCESS || std::isnan(lufs))
        return noValue;
    return lufs;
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
    if (state == nullptr)
        return noValue;
    double largest = 0.0;
    for (unsigned c = 0; c < (unsigned) numChannels; ++c)
    {
        double peak = 0.0;
        // The library answers the larger of the oversampled and the sample peak.
        if (ebur128_true_peak(state->library, c, &peak) == EBUR128_SUCCESS && peak > largest)
            largest = peak;
    }
    return decibelsOfPeak(largest);
}

double LoudnessMeter::maxSamplePeakDbfs() const noexcept
{
    if (state == nullptr)
        return noValue;
    double largest = 0.0;
    for (unsigned c = 0; c < (unsigned) numChannels; ++c)
    {
        double peak = 0.0;
        if (ebur128_sample_peak(state->library, c, &peak) == EBUR128_SUCCESS && peak > largest)
            largest = peak;
    }
    return decibelsOfPeak(largest);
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
