#pragma once

#include <cstdint>
#include <limits>
#include <memory>

// Loudness and peaks of a stereo signal as delivery requirements state them:
// momentary (400 ms), short-term (3 s), integrated (gated) and loudness range
// from the K-weighted signal, maximum true peak (oversampled 4x below 96 kHz,
// 2x below 192 kHz, the samples themselves above, as libebur128 measures it)
// and maximum sample peak. libebur128 does the filtering and gating. A meter is
// prepared for one of two uses:
//  - monitor, for the audio thread: the gating goes into the library's fixed
//    tables (histogram mode: the integrated value in 0.1 LU steps), so a
//    programme of any length needs no memory beyond what prepare() allocates,
//    and the library keeps only the 400 ms of filtered samples the momentary
//    window needs (0.3 MB at 48 kHz). It measures no loudness range, whose 3 s
//    window alone would be 2.3 MB at 48 kHz and 18 MB at 384 kHz per instance.
//  - programme, for offline measurement (the renderer): exact gating over a
//    list of every 400 ms block, which grows by 16 bytes per 100 ms of audio
//    as it is added, and the loudness range.
// Both take momentary and short-term from the mean squares of whole 100 ms.
//
// Values without a signal to measure are "no value": -infinity for the LUFS and
// dB readings (silence, nothing above the absolute gate, an unprepared meter)
// and 0 LU for the range. The integrated value and the range cover everything
// added since prepare(); the maxima too.
//
// Samples that are not finite (NaN, infinity) are measured as silence and
// counted: one of them would otherwise stay in the K-weighting filters' states
// and every later reading would be NaN. Finite samples of any size are measured
// as they are.
//
// Threads: one owner at a time, no internal locking.
//  - prepare() allocates the library's state (for monitoring 0.3 MB at 48 kHz,
//    2.5 MB at 384 kHz; for a programme 2.4 MB and 18.5 MB: its windows of
//    filtered samples) and the interleaving scratch; destruction frees them:
//    neither on the audio thread. Constructing an unprepared meter allocates
//    nothing.
//  - add() of a monitoring meter is real-time safe: no allocation, lock or wait;
//    blocks of any length. A programme meter's add() allocates as its list
//    grows.
//  - The readings never allocate and are cheap (the integrated value and the
//    range walk the library's two histograms of 1000 bins). add() pays for the
//    windows: at every 100 ms of audio it sums that stretch's filtered samples
//    once (momentary and short-term then combine the last 4 and 30 sums).
//  - A reading and add() must not run at once on different threads: the audio
//    thread that adds also reads, and publishes what others may see.
class LoudnessMeter
{
public:
    static constexpr int numChannels = 2;
    // The rates the rest of the system plays; prepare() refuses any other.
    static constexpr double minSampleRate = 8000.0;
    static constexpr double maxSampleRate = 384000.0;
    // add() hands the library this many frames at a time.
    static constexpr int chunkFrames = 1024;
    static constexpr double noValue = -std::numeric_limits<double>::infinity();

    LoudnessMeter() noexcept;
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    enum class Use
    {
        monitor,  // on the audio thread: no allocation after prepare(), no range
        programme // offline: exact gating and the loudness range
    };

    // Starts a measurement afresh at this rate (rounded to whole Hz). Returns false
    // and leaves the meter unprepared for a rate outside minSampleRate..maxSampleRate
    // (or not a number) or when the library cannot allocate.
    bool prepare(double sampleRate, Use use = Use::programme);
    bool isPrepared() const noexcept { return state != nullptr; }
    double getSampleRate() const noexcept { return preparedRate; }

    // Measures n more samples of each ear; nothing when unprepared or n <= 0.
    void add(const float* left, const float* right, int n) noexcept;

    // LUFS over the last 400 ms and 3 s, and gated over everything since prepare().
    // The two windows end at the last whole 100 ms since prepare() (a window not
    // yet filled counts silence before the first sample; before the first 100 ms
    // there is no value): a reading changes every 100 ms of audio, as the gating
    // blocks do, and costs a few additions instead of a sum over the window.
    double momentaryLufs() const noexcept;
    double shortTermLufs() const noexcept;
    double integratedLufs() const noexcept;
    // LU between the 10th and 95th percentile of the gated short-term values; 0
    // until there are any, and always for a monitoring meter.
    double loudnessRangeLu() const noexcept;
    // The largest over both ears since prepare(), in dB relative to full scale (1.0).
    double maxTruePeakDbtp() const noexcept;
    double maxSamplePeakDbfs() const noexcept;

    // Non-finite samples measured as silence since prepare().
    int64_t nonFiniteSamples() const noexcept { return replacedSamples; }

    // Every reading at once.
    struct Reading
    {
        double momentaryLufs = noValue, shortTermLufs = noValue, integratedLufs = noValue;
        double loudnessRangeLu = 0.0;
        double maxTruePeakDbtp = noValue, maxSamplePeakDbfs = noValue;
    };
    Reading read() const noexcept;

    // A level in dB (20 log10) of a linear peak; noValue for 0, also for anything
    // not a positive number.
    static double decibelsOfPeak(double peak) noexcept;

private:
    struct State;
    struct StateDeleter
    {
        void operator()(State*) const noexcept;
    };
    std::unique_ptr<State, StateDeleter> state;
    double preparedRate = 0.0;
    int64_t replacedSamples = 0;
};
