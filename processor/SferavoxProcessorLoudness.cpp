// The loudness of the output: the audio thread's measurement and publication,
// and the handover of fresh meters from the threads that prepare them.

#include "processor/SferavoxProcessor.h"

#include <cmath>

void SferavoxProcessor::resetLoudness()
{
    startLoudnessMeasurement((double) sampleRateHz.load(std::memory_order_relaxed));
}

void SferavoxProcessor::startLoudnessMeasurement(double sampleRate)
{
    // A rate the meter refuses leaves it unprepared: it then measures nothing and
    // the readings stay at no value.
    auto fresh = std::make_unique<LoudnessMeter>();
    fresh->prepare(sampleRate, LoudnessMeter::Use::monitor);

    std::lock_guard<std::mutex> lock(loudnessHandOverMutex);
    // The meter the audio thread left last time goes first, so the slot back is
    // empty whenever a fresh meter waits (the audio thread fills it only when it
    // takes one up).
    delete retiredLoudnessMeter.exchange(nullptr, std::memory_order_acq_rel);
    // One the audio thread has not taken up yet is replaced.
    delete freshLoudnessMeter.exchange(fresh.release(), std::memory_order_acq_rel);
    // The window sees the reset at once, even while no blocks run.
    publishLoudness({});
}

void SferavoxProcessor::freeLoudnessMeters() noexcept
{
    delete retiredLoudnessMeter.exchange(nullptr, std::memory_order_acq_rel);
    delete freshLoudnessMeter.exchange(nullptr, std::memory_order_acq_rel);
    delete loudnessMeter;
    loudnessMeter = nullptr;
}

void SferavoxProcessor::measureLoudness(const float* left, const float* right, int n) noexcept
{
    if (freshLoudnessMeter.load(std::memory_order_relaxed) != nullptr && retiredLoudnessMeter.load(std::memory_order_acquire) == nullptr)
    {
        if (LoudnessMeter* fresh = freshLoudnessMeter.exchange(nullptr, std::memory_order_acq_rel))
        {
            retiredLoudnessMeter.store(loudnessMeter, std::memory_order_release);
            loudnessMeter = fresh;
            samplesSinceLoudnessReading = 0;
            publishLoudness({});
        }
    }
    if (loudnessMeter == nullptr || ! loudnessMeter->isPrepared())
        return;

    loudnessMeter->add(left, right, n);
    // The meter's windows move on every 100 ms of audio (the same interval, counted
    // from the same first sample), so a reading in between would repeat the last;
    // the integrated value walks a histogram. Read once per interval.
    samplesSinceLoudnessReading += n;
    const auto interval = (int) std::lround(loudnessInterval * loudnessMeter->getSampleRate());
    if (samplesSinceLoudnessReading < interval)
        return;
    samplesSinceLoudnessReading %= interval;
    publishLoudness(loudnessMeter->read());
}

void SferavoxProcessor::publishLoudness(const LoudnessMeter::Reading& reading) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    momentaryLufs.store((float) reading.momentaryLufs, relaxed);
    shortTermLufs.store((float) reading.shortTermLufs, relaxed);
    integratedLufs.store((float) reading.integratedLufs, relaxed);
    maxTruePeakDbtp.store((float) reading.maxTruePeakDbtp, relaxed);
}
