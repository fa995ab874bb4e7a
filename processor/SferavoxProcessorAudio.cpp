// The audio thread's work on each block: input clean-up and meters, the
// automatic input order, the engine, bass boost, gain, the headphone correction
// and the Lissajous samples.

#include "processor/SferavoxProcessor.h"

#include "engine/Ambisonics.h"
#include "engine/Multiversion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
constexpr int channelsOfOrder(int order) noexcept
{
    return Ambisonics::channelsForOrder(order);
}

// The largest magnitude's bit pattern. For finite samples it orders as the
// magnitudes do, so it is the block's peak; at or above nonFiniteBits there was an
// infinity or a NaN. One integer maximum per sample finds both, and it vectorises
// (the copy with it costs what the copy alone did on AVX2 machines).
constexpr int32_t nonFiniteBits = 0x7f800000;

SFERAVOX_MULTIVERSION
int32_t copyFindingPeakBits(const float* in, float* out, int n) noexcept
{
    int32_t largest = 0;
    for (int i = 0; i < n; ++i)
    {
        int32_t bits;
        std::memcpy(&bits, in + i, sizeof(bits));
        out[i] = in[i];
        const int32_t magnitude = bits & 0x7fffffff;
        largest = magnitude > largest ? magnitude : largest;
    }
    return largest;
}

SFERAVOX_MULTIVERSION
int32_t findPeakBits(const float* x, int n) noexcept
{
    int32_t largest = 0;
    for (int i = 0; i < n; ++i)
    {
        int32_t bits;
        std::memcpy(&bits, x + i, sizeof(bits));
        const int32_t magnitude = bits & 0x7fffffff;
        largest = magnitude > largest ? magnitude : largest;
    }
    return largest;
}

float peakFromBits(int32_t bits) noexcept
{
    float peak;
    std::memcpy(&peak, &bits, sizeof(peak));
    return peak;
}

float blockPeak(const float* samples, int n)
{
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}
} // namespace

//==============================================================================
void SferavoxProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

    if (headPathRecorder.isRecording())
        tellRecorderTheTransport();

    // Hosts may hand over blocks longer than the engine's largest; render them
    // in consecutive pieces so that every sample is processed.
    const int total = buffer.getNumSamples();
    if (total <= 0)
        applyMidiControllers(midiMessages);
    for (int start = 0; start < total; start += maxBlockSize)
        renderPiece(buffer, start, std::min(total - start, maxBlockSize), midiMessages);

    if (linkActive.load(std::memory_order_relaxed))
        performLinkWork();
}

void SferavoxProcessor::tellRecorderTheTransport() noexcept
{
    auto* hostPlayHead = getPlayHead();
    const auto position = hostPlayHead != nullptr ? hostPlayHead->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    // A time that is no number would write a row no reader takes: no transport then.
    if (position.hasValue() && position->getTimeInSeconds().hasValue() && std::isfinite(*position->getTimeInSeconds()))
        headPathRecorder.setTransport(*position->getTimeInSeconds(), position->getIsPlaying());
    else
        headPathRecorder.setTransport(0.0, false); // no transport, no rows
}

void SferavoxProcessor::renderPiece(juce::AudioBuffer<float>& buffer, int start, int n, juce::MidiBuffer& midiMessages)
{
    // The pair's channels on a head-locked layout never count as the field's, and
    // only the channels that prepareToPlay made room for are read.
    const int mainInputs = getChannelCountOfBus(true, 0);
    const int hostInputs = std::min(fieldChannelsOf(mainInputs), inputBuffers.getNumChannels());
    const int chosen = inputOrder.load(std::memory_order_relaxed);
    int playing = chosen;
    if (isAutomaticInputOrder(chosen))
    {
        // Every connected channel is read to hear a higher order arrive. The order
        // followed is never below the signal's, so the channels above it are zero.
        inputOrderChanged.store(false, std::memory_order_relaxed);
        copyInputReplacingNonFinite(buffer, start, n, hostInputs);
        playing = followSignalOrder(hostInputs, n);
        numInputChannelsUsed = std::min(channelsOfOrder(playing + 1), hostInputs);
    }
    else
    {
        if (inputOrderChanged.exchange(false, std::memory_order_relaxed))
            numInputChannelsUsed = channelsOfOrder(chosen + 1);
        if (numInputChannelsUsed > hostInputs)
            numInputChannelsUsed = hostInputs;
        copyInputReplacingNonFinite(buffer, start, n, numInputChannelsUsed);
        // Leaving the choice later follows the signal afresh (see followSignalOrder).
        playingInputOrder.store(chosen, std::memory_order_relaxed);
        restartAutomaticOrder.store(true, std::memory_order_relaxed);
    }
    // Before the engine writes the ears over the host's first two channels.
    copyHeadLockedPair(buffer, start, n, mainInputs, chosen);
    // A custom set holds filters of every order: they follow at once.
    engine.setDecoderOrder(playing + 1);
    if (selectionRetryPending)
        selectionRetryPending = ! trySelectDecoderFilters();

    const int used = numInputChannelsUsed;
    for (int k = std::max(used, 0); k < 4; ++k)
        inputBuffers.clear(k, 0, n);

    applyMidiControllers(midiMessages);

    for (int k = 0; k < maxInputChannels; ++k)
    {
        auto& meter = inputMeters[(size_t) k];
        if (k < used)
        {
            const float level = meterLevelFromPeak(peakFromBits(inputPeakBits[(size_t) k]));
            meter.store(meterBallistics(meter.load(std::memory_order_relaxed), level), std::memory_order_relaxed);
        }
        else
        {
            meter.store(0.0f, std::memory_order_relaxed);
        }
    }

    float* outputs[2] = { buffer.getWritePointer(0, start), buffer.getWritePointer(1, start) };
    engine.process(inputBuffers.getArrayOfReadPointers(), outputs[0], outputs[1], used, n);

    applyBassBoost(outputs, n);
    addHeadLockedPair(outputs, n);
    applyGain(outputs, n);
    headphoneFilter.process(outputs[0], outputs[1], n);
    silenceIfNotFinite(outputs, n);
    // Everything the listener hears, so the last step on the output.
    measureLoudness(outputs[0], outputs[1], n);

    for (int e = 0; e < 2; ++e)
    {
        auto& meter = outputMeters[(size_t) e];
        const float level = meterLevelFromPeak(peakFromBits(outputPeakBits[(size_t) e]));
        meter.store(meterBallistics(meter.load(std::memory_order_relaxed), level), std::memory_order_relaxed);
    }

    for (int ch = numOutputChannelsUsed; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, start, n);

    feedLissajous(buffer, start, n);
}

// The automatic order: the highest order whose channels carried signal (any sample
// not exactly zero) since the whole input was last silent for the hold time, or
// since prepareToPlay, reset or a chosen order; at least 1 and at most what the
// host connects. A pause of the upper channels alone never lowers it: that would
// move the lower orders' image in the middle of a programme. A change asks for
// the filters at once; when another thread is loading, the next blocks ask again.
int SferavoxProcessor::followSignalOrder(int hostInputs, int n) noexcept
{
    int heard = 0; // the block's order; 0 for silence
    for (int k = hostInputs - 1; k >= 0 && heard == 0; --k)
        if (inputPeakBits[(size_t) k] != 0)
            heard = Ambisonics::orderOfChannel(k);

    int order = playingInputOrder.load(std::memory_order_relaxed) + 1;
    if (restartAutomaticOrder.exchange(false, std::memory_order_relaxed))
    {
        order = 1;
        wholeInputSilence = 0;
    }
    const int hold = (int) (autoOrderHoldSeconds * sampleRateHz.load(std::memory_order_relaxed));
    if (heard > 0)
        wholeInputSilence = 0;
    else if ((wholeInputSilence = std::min(wholeInputSilence + n, expiredSilence)) >= hold)
        order = 1;
    const int connected = Ambisonics::highestOrderWithin(hostInputs);
    order = std::clamp(std::max(order, heard), 1, connected);

    const int config = order - 1;
    if (config != playingInputOrder.load(std::memory_order_relaxed))
    {
        playingInputOrder.store(config, std::memory_order_relaxed);
        selectionRetryPending = ! trySelectDecoderFilters();
        needsGuiRefresh.store(true, std::memory_order_release);
    }
    return config;
}

// One NaN or infinity in the input would spread through every partition of the
// convolution and stay in the bass filter: such samples become silence here,
// where the pipeline takes the host's buffer. The same pass finds each channel's
// peak for the input meters, which so show the cleaned signal.
void SferavoxProcessor::copyInputReplacingNonFinite(const juce::AudioBuffer<float>& buffer, int start, int n, int used) noexcept
{
    long long replaced = 0;
    for (int k = 0; k < used; ++k)
    {
        float* out = inputBuffers.getWritePointer(k);
        auto& peak = inputPeakBits[(size_t) k];
        peak = copyFindingPeakBits(buffer.getReadPointer(k, start), out, n);
        if (peak < nonFiniteBits)
            continue;
        for (int i = 0; i < n; ++i)
        {
            if (! std::isfinite(out[i]))
            {
                out[i] = 0.0f;
                ++replaced;
            }
        }
        peak = findPeakBits(out, n);
    }
    if (replaced > 0)
        nonFiniteInputSamples.fetch_add(replaced, std::memory_order_relaxed);
}

// The head-locked pair of this piece into pairBuffers, without NaN or infinity
// (counted as the field's are): the main bus's pair (see pairChannelFor) and the
// "Head-locked" bus's, added when both play.
void SferavoxProcessor::copyHeadLockedPair(const juce::AudioBuffer<float>& buffer, int start, int n, int mainInputs, int order) noexcept
{
    const int fromMain = pairChannelFor(mainInputs, order, headLockedChosen.load(std::memory_order_relaxed));
    const auto* pairBus = getBus(true, 1);
    const int fromBus = pairBus != nullptr && pairBus->isEnabled() ? getChannelIndexInProcessBlockBuffer(true, 1, 0) : -1;

    pairPlaying = false;
    long long replaced = 0;
    for (const int first : { fromMain, fromBus })
    {
        if (first < 0 || first + 2 > buffer.getNumChannels())
            continue;
        for (int e = 0; e < 2; ++e)
        {
            const float* in = buffer.getReadPointer(first + e, start);
            float* out = pairBuffers.getWritePointer(e);
            for (int i = 0; i < n; ++i)
            {
                float x = in[i];
                if (! std::isfinite(x))
                {
                    x = 0.0f;
                    ++replaced;
                }
                out[i] = pairPlaying ? out[i] + x : x;
            }
        }
        pairPlaying = true;
    }
    if (replaced > 0)
        nonFiniteInputSamples.fetch_add(replaced, std::memory_order_relaxed);
}

// Adds the pair, latencySamples late, to the ears. A pair that stops still leaves
// what its delay line holds, aligned with the field's last samples.
void SferavoxProcessor::addHeadLockedPair(float* const* outputs, int n) noexcept
{
    if (! pairPlaying)
    {
        if (pairDelayQuiet)
            return;
        pairBuffers.clear(0, n);
        pairDelaySilence += n;
    }
    else
    {
        pairDelayQuiet = false;
        pairDelaySilence = 0;
    }

    int position = pairDelayPosition;
    for (int e = 0; e < 2; ++e)
    {
        float* ring = pairDelay.getWritePointer(e);
        const float* in = pairBuffers.getReadPointer(e);
        float* out = outputs[e];
        position = pairDelayPosition;
        for (int i = 0; i < n; ++i)
        {
            out[i] += ring[position];
            ring[position] = in[i];
            if (++position == latencySamples)
                position = 0;
        }
    }
    pairDelayPosition = position;
    if (pairDelaySilence >= latencySamples)
        clearHeadLockedDelay();
}

void SferavoxProcessor::clearHeadLockedDelay() noexcept
{
    pairDelay.clear();
    pairDelayPosition = 0;
    pairDelaySilence = 0;
    pairDelayQuiet = true;
}

// The last line: finite input can still overflow (samples near the float limit
// through a gain of +10 dB). Such a block leaves as silence and the engine's and the
// bass filter's states start afresh, so the next blocks are sound again.
// The same pass finds the output meters' peaks.
bool SferavoxProcessor::silenceIfNotFinite(float* const* outputs, int n) noexcept
{
    bool finite = std::isfinite(gainCurrent) && std::isfinite(bassCurrent);
    for (int e = 0; e < numOutputChannelsUsed; ++e)
    {
        outputPeakBits[(size_t) e] = findPeakBits(outputs[e], n);
        finite = finite && outputPeakBits[(size_t) e] < nonFiniteBits;
    }
    if (finite)
        return false;

    for (int e = 0; e < numOutputChannelsUsed; ++e)
    {
        std::fill(outputs[e], outputs[e] + n, 0.0f);
        outputPeakBits[(size_t) e] = 0;
    }
    engine.resetSignalState();
    headphoneFilter.resetSignalState();
    bassState[0] = bassState[1] = 0.0f;
    clearHeadLockedDelay();
    nonFiniteOutputBlocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The low-pass is y[n] = 0.99 y[n-1] + 0.01 x[n] at 48 kHz (corner 76.8 Hz). At
// other rates the pole keeps its time constant, so the corner and the whole curve
// stay where they are in Hz; the amount's smoothing likewise keeps its time. At
// 48 kHz the coefficients are those numbers exactly.
void SferavoxProcessor::setBassCoefficients(int sampleRate) noexcept
{
    const double ratio = 48000.0 / std::max(sampleRate, 1);
    bassPole = std::pow(0.99, ratio);
    bassInput = 0.01 * ((1.0 - bassPole) / (1.0 - 0.99));
    bassSmoothing = std::pow(0.995, ratio);
    bassStep = 0.005 * ((1.0 - bassSmoothing) / (1.0 - 0.995));
}

void SferavoxProcessor::applyBassBoost(float* const* channels, int n)
{
    const float target = bassTarget.load(std::memory_order_relaxed);
    if (target == 0.0f && bassCurrent == 0.0f)
        return;

    const bool smoothed = std::abs(bassCurrent - target) > 0.000001f;
    if (! smoothed)
        bassCurrent = target;

    const double pole = bassPole, input = bassInput, smoothing = bassSmoothing, step = bassStep;
    for (int i = 0; i < n; ++i)
    {
        if (smoothed)
            bassCurrent = (float) (smoothing * (double) bassCurrent + step * (double) target);
        for (int j = 0; j < numOutputChannelsUsed; ++j)
        {
            float& x = channels[j][i];
            float s = (float) (pole * (double) bassState[j] + input * (double) x);
            if (std::abs(s) < 0.000001f)
                s = 0.0f;
            bassState[j] = s;
            x = x + s * bassCurrent;
        }
    }
}

void SferavoxProcessor::applyGain(float* const* channels, int n)
{
    const float target = gainTarget.load(std::memory_order_relaxed);
    if (std::abs(gainCurrent - target) > 0.000001f)
    {
        for (int i = 0; i < n; ++i)
        {
            gainCurrent = (float) (0.005 * (double) target + 0.995 * (double) gainCurrent);
            for (int j = 0; j < numOutputChannelsUsed; ++j)
                channels[j][i] *= gainCurrent;
        }
        return;
    }

    gainCurrent = target;
    for (int j = 0; j < numOutputChannelsUsed; ++j)
        juce::FloatVectorOperations::multiply(channels[j], gainCurrent, n);
}

void SferavoxProcessor::feedLissajous(const juce::AudioBuffer<float>& buffer, int start, int n)
{
    if (n != lissajousCount.load(std::memory_order_relaxed))
        lissajousCount.store(std::min(n, lissajousSize), std::memory_order_relaxed);

    float peak = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = std::max(peak, blockPeak(buffer.getReadPointer(ch, start), n));
    lissajousPeak.store(peak, std::memory_order_relaxed);

    const float q = (float) ((double) peak + 0.05);
    const int count = lissajousCount.load(std::memory_order_relaxed);
    const float* left = buffer.getReadPointer(0, start);
    const float* right = buffer.getReadPointer(1, start);
    for (int j = 0; j < count && j < n; ++j)
    {
        lissajousX[(size_t) j].store(left[j] / q, std::memory_order_relaxed);
        lissajousY[(size_t) j].store(right[j] / q, std::memory_order_relaxed);
    }
}

void SferavoxProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    for (int ch = 2; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}
