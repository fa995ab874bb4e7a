#include "processor/VelvaneAudioProcessor.h"
#include "link/LinkMessages.h"
#include "processor/StateChunk.h"
#include "processor/TextNumbers.h"
#include "processor/Vst3MidiMapping.h"

#include "editor/VelvaneAudioProcessorEditor.h"
#include "engine/BuiltInFilters.h"
#include "engine/FilterDesign.h"
#include "engine/Multiversion.h"
#include "sofa/SofaReader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{
constexpr const char* parameterNames[VelvaneAudioProcessor::numParameters] = { "Yaw", "Width", "Gain", "Pitch", "Roll" };
constexpr float parameterDefaults[VelvaneAudioProcessor::numParameters] = { 0.5f, 1.0f, 0.9f, 0.5f, 0.5f };

// 4, 9 or 16 channels as ambisonics of order 1..3, or as the same number of
// discrete channels.
bool isAmbisonicSet(const juce::AudioChannelSet& set, int channels)
{
    if (set.size() != channels)
        return false;
    const int order = channels == 4 ? 1 : channels == 9 ? 2 : channels == 16 ? 3 : 0;
    return order > 0 && (set == juce::AudioChannelSet::ambisonic(order) || set == juce::AudioChannelSet::discreteChannels(channels));
}

constexpr int channelsOfOrder(int order) noexcept
{
    return (order + 1) * (order + 1);
}

bool isStereoSet(const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::stereo() || set == juce::AudioChannelSet::discreteChannels(2);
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
float meterLevelFromPeak(float peak)
{
    float db = -60.0f;
    if (peak > 0.0f)
    {
        db = 20.0f * std::log10(peak);
        if (db <= -100.0f)
            db = -60.0f;
    }
    db = juce::jlimit(-60.0f, 10.0f, db);
    return (float) ((double) ((db - 10.0f) / 70.0f) + 1.0);
}

float meterBallistics(float stored, float level)
{
    if (level > stored)
        return level;
    return (float) (0.9 * (double) stored + 0.1 * (double) level);
}

//==============================================================================
VelvaneParameter::VelvaneParameter(VelvaneAudioProcessor& p, int i, const juce::String& parameterName, float def)
    : juce::AudioProcessorParameterWithID(juce::ParameterID{ parameterName, 1 }, parameterName), owner(p), index(i), defaultValue(def)
{
}

float VelvaneParameter::getValue() const
{
    return owner.parameterValues[(size_t) index].load(std::memory_order_relaxed);
}

void VelvaneParameter::setValue(float newValue)
{
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    owner.setParameter(index, newValue);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

juce::String VelvaneParameter::formatValue(float value)
{
    return TextNumbers::formatGeneral(value);
}

juce::String VelvaneParameter::getText(float normalisedValue, int maximumStringLength) const
{
    auto text = formatValue(normalisedValue);
    return maximumStringLength > 0 ? text.substring(0, maximumStringLength) : text;
}

float VelvaneParameter::getValueForText(const juce::String& text) const
{
    // Text without a number ("nan", "inf", a typo) or with one beyond the float range
    // is no value: the current one stays.
    if (! text.containsAnyOf("0123456789"))
        return getValue();
    const double value = TextNumbers::readDecimal(text.toRawUTF8());
    return std::isfinite(value) ? (float) value : getValue();
}

//==============================================================================
VelvaneAudioProcessor::VelvaneAudioProcessor(int linkLocalPort, int linkRemotePort)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Ambisonics", juce::AudioChannelSet::ambisonic(3), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      link(linkLocalPort, linkRemotePort)
{

    // Parameter objects in index order; hosts see them as the five parameters.
    for (int i = 0; i < numParameters; ++i)
    {
        auto parameter = std::make_unique<VelvaneParameter>(*this, i, parameterNames[i], parameterDefaults[i]);
        parameterObjects[(size_t) i] = parameter.get();
        addParameter(parameter.release());
    }

    setLatencySamples(latencySamples);

    setParameterNotifyingHost(widthIndex, 1.0f);
    setParameterNotifyingHost(rollIndex, 0.5f);
    setParameterNotifyingHost(pitchIndex, 0.5f);
    setParameterNotifyingHost(yawIndex, 0.5f);
    setParameterNotifyingHost(gainIndex, 0.9f);

    gainTarget = 1.0f;
    gainCurrent = 1.0f;
    needsGuiRefresh = true;

    inputBuffers.setSize(maxInputChannels, maxBlockSize);
    inputBuffers.clear();

    // Made here so that a restore on another thread never creates it while the
    // message thread reads it.
    juce::WeakReference<VelvaneAudioProcessor> ownReference(this);
}

VelvaneAudioProcessor::~VelvaneAudioProcessor()
{
    // No datagram may reach this object once its destruction has begun, and no
    // pending notification of a restore.
    masterReference.clear();
    link.close();
    tracker.close();
}

//==============================================================================
const char* VelvaneAudioProcessor::getParameterNameFor(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? parameterNames[index] : "";
}

float VelvaneAudioProcessor::getParameterDefaultFor(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? parameterDefaults[index] : 0.0f;
}

const juce::String VelvaneAudioProcessor::getParameterName(int index)
{
    return getParameterNameFor(index);
}

float VelvaneAudioProcessor::getParameter(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? parameterValues[(size_t) index].load(std::memory_order_relaxed) : 0.0f;
}

const juce::String VelvaneAudioProcessor::getParameterText(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? VelvaneParameter::formatValue(getParameter(index)) : juce::String();
}

float VelvaneAudioProcessor::getParameterDefaultValue(int index)
{
    return getParameterDefaultFor(index);
}

void VelvaneAudioProcessor::setParameter(int index, float value)
{
    if (! juce::isPositiveAndBelow(index, numParameters))
        return;

    // Every value from outside (host, automation, text entry, MIDI, the link, a
    // restored state) comes through here. One that is not a finite number is no
    // setting at all: the previous value stays.
    if (! std::isfinite(value))
        return;

    // More than +10 dB, or a width outside 0..1 (which would flip the omni gain and
    // blow up the directional channels), is never asked for on purpose.
    if (index == gainIndex && value > 1.0f)
        value = 1.0f;
    if (index == widthIndex)
        value = juce::jlimit(0.0f, 1.0f, value);

    parameterValues[(size_t) index].store(value, std::memory_order_relaxed);

    switch (index)
    {
        case yawIndex:
            engine.setYaw((float) (0.5 - (double) value));
            break;
        case widthIndex:
            engine.setWidth(value);
            break;
        case gainIndex:
        {
            const float db = value * 100.0f - 90.0f;
            gainTarget.store(db > -100.0f ? std::pow(10.0f, db * 0.05f) : 0.0f, std::memory_order_relaxed);
            break;
        }
        case pitchIndex:
            engine.setPitch((float) ((double) value - 0.5));
            break;
        case rollIndex:
            engine.setRoll((float) ((double) value - 0.5));
            break;
        default:
            break;
    }

    needsGuiRefresh.store(true, std::memory_order_release); // after the value: the editor reads it once it sees the flag
}

void VelvaneAudioProcessor::setParameterNotifyingHost(int index, float value)
{
    // The host must not be told of a value that setParameter would refuse.
    if (juce::isPositiveAndBelow(index, numParameters) && std::isfinite(value))
        parameterObjects[(size_t) index]->setValueNotifyingHost(value);
}

void VelvaneAudioProcessor::beginParameterChangeGesture(int index)
{
    if (juce::isPositiveAndBelow(index, numParameters))
        parameterObjects[(size_t) index]->beginChangeGesture();
}

void VelvaneAudioProcessor::endParameterChangeGesture(int index)
{
    if (juce::isPositiveAndBelow(index, numParameters))
        parameterObjects[(size_t) index]->endChangeGesture();
}

//==============================================================================
bool VelvaneAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;

    const auto& in = layouts.inputBuses.getReference(0);
    const auto& out = layouts.outputBuses.getReference(0);
    const int inputs = in.size();

    if (! isAmbisonicSet(in, inputs))
        return false;
    return isStereoSet(out) || isAmbisonicSet(out, inputs);
}

void VelvaneAudioProcessor::setBassBoost(int choice)
{
    idxBassBoost = choice;
    bassTarget = choice == 1 ? 1.0f : choice == 2 ? 2.0f : choice == 3 ? 4.0f : 0.0f;
}

int VelvaneAudioProcessor::inputConfigForChannelCount(int inputs)
{
    return inputs == 9 ? 1 : inputs == 16 ? 2 : 0;
}

int VelvaneAudioProcessor::getInputConfigInUse() const noexcept
{
    const int chosen = idxInputConfig.load(std::memory_order_relaxed);
    return isAutomaticInputConfig(chosen) ? playingInputConfig.load(std::memory_order_relaxed) : chosen;
}

RateAdaptedTables::Table VelvaneAudioProcessor::chooseBuiltInTable(int inputConfig) const
{
    const int slot = BuiltInFilters::slotFor(idxDefaultFilterType.load(), inputConfig);
    if (slot < 0)
        return {}; // keep whatever is staged
    if (rateTables.isResampled())
        return rateTables.get(slot);
    return { BuiltInFilters::table(BuiltInFilters::bandForRate(sampleRateHz.load()), slot), DecoderFilters::tableLength };
}

HrirSource VelvaneAudioProcessor::chooseSource() const
{
    return idxHrirType.load() == (int) HrirSource::CustomSofa && sofaLoaded.load() ? HrirSource::CustomSofa : HrirSource::BuiltIn;
}

void VelvaneAudioProcessor::selectDecoderFilters()
{
    // The audio thread may move an automatic order while a load runs here; a load
    // made for the order read before that is followed by one for the new order, so
    // the last load matches what plays. (It moves at most a few times a second.)
    int config = getInputConfigInUse();
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        selectDecoderFiltersFor(config);
        const int now = getInputConfigInUse();
        if (now == config)
            return;
        config = now;
    }
}

void VelvaneAudioProcessor::selectDecoderFiltersFor(int inputConfig)
{
    const int rate = sampleRateHz.load();
    const int order = inputConfig + 1;
    std::lock_guard<std::mutex> tables(rateTablesMutex);
    if (idxHrirType.load() != (int) HrirSource::CustomSofa)
    {
        const auto table = chooseBuiltInTable(inputConfig);
        engine.loadDecoderFilters(HrirSource::BuiltIn, rate, table.taps, order, table.length);
        return;
    }

    // Under the load lock the set designed from is the one the texts describe, so
    // a refusal below cannot land on a file loaded meanwhile.
    std::lock_guard<std::mutex> loading(sofaLoadMutex);
    const HrirSource source = chooseSource();
    const auto table = chooseBuiltInTable(inputConfig);
    if (engine.loadDecoderFilters(source, rate, table.taps, order, table.length) != BinauralEngine::designsToSilence
        || source != HrirSource::CustomSofa)
        return;

    engine.setHrirSet(nullptr);
    {
        std::lock_guard<std::mutex> lock(sofaTextMutex);
        sofaLoadInfo.loaded = false;
        sofaLoadInfo.failureReason = "designs to silence";
        sofaLoaded = false;
    }
    engine.loadDecoderFilters(HrirSource::BuiltIn, rate, table.taps, order, table.length);
}

bool VelvaneAudioProcessor::trySelectDecoderFilters()
{
    // No lock: the tables change only in prepareToPlay, never while blocks run.
    const auto table = chooseBuiltInTable(getInputConfigInUse());
    const int result = engine.tryLoadDecoderFilters(chooseSource(), sampleRateHz.load(), table.taps, table.length);
    if (result == BinauralEngine::designOffThread)
        designWorker.request();
    return result != BinauralEngine::loaderBusy;
}

//==============================================================================
int VelvaneAudioProcessor::loadSofa(const juce::String& path)
{
    // Whichever thread gets the lock first, a load that a newer request has
    // overtaken leaves the field to it: the last request wins.
    const unsigned ticket = ++sofaRequests;
    std::lock_guard<std::mutex> loading(sofaLoadMutex);
    if (ticket != sofaRequests.load())
        return -1;

    auto set = std::make_unique<HrirSet>();
    SofaReadError error = SofaReadError::none;
    SofaReadDetails details;
    const int result = readSofaFile(path.toStdString(), *set, &error, &details);

    SofaLoadInfo info;
    info.fileName = path.fromLastOccurrenceOf(juce::File::getSeparatorString(), false, false);
    info.loaded = result == 0;
    info.sampleRate = (int) set->getSampleRate();
    info.numSamples = set->getNumSamples();
    info.numMeasurements = set->getNumMeasurements();
    info.failureReason = juce::String::fromUTF8(describeSofaReadError(error, details).c_str());
    info.readInProcess = details.readInProcess;
    if (set->getNumMeasurements() > 0)
    {
        const float* const elevations = set->getElevations();
        const auto range = std::minmax_element(elevations, elevations + set->getNumMeasurements());
        info.lowestElevation = *range.first;
        info.highestElevation = *range.second;
    }
    info.uncoveredDirections = result == 0 ? FilterDesign::countUncoveredDirections(*set, SofaLoadInfo::coverageDegrees) : 0;

    if (ticket != sofaRequests.load())
        return -1;

    engine.setHrirSet(std::move(set));
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    sofaPresetName = path;
    sofaLoadInfo = info;
    sofaLoaded = result == 0;
    return result;
}

juce::String VelvaneAudioProcessor::getSofaPresetName() const
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    return sofaPresetName;
}

void VelvaneAudioProcessor::setSofaPresetName(const juce::String& name)
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    sofaPresetName = name;
}

SofaLoadInfo VelvaneAudioProcessor::getSofaLoadInfo() const
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    return sofaLoadInfo;
}

void VelvaneAudioProcessor::prepareToPlay(double sampleRate, int)
{
    sampleRateHz = (int) sampleRate;
    setLatencySamples(latencySamples);
    {
        std::lock_guard<std::mutex> tables(rateTablesMutex);
        rateTables.prepare(sampleRateHz.load());
    }
    rateSupported = RateAdaptedTables::isSupportedRate(sampleRateHz.load());
    setBassCoefficients(sampleRateHz.load());
    // An automatic order starts at the lowest and rises with the first block
    // that carries a higher order's signal.
    playingInputConfig = 0;
    silentSamples.fill(expiredSilence);
    inputConfigChanged = true;
    selectDecoderFilters();
    filterSetChanged = true;
    needsGuiRefresh = true;

    link.open(*this);
    awaitingFirstPlay = true;
    {
        std::lock_guard<std::mutex> lock(trackerMutex);
        prepared = true;
    }
    updateTrackerSocket();
}

void VelvaneAudioProcessor::releaseResources()
{
    link.close();
    linkActive = false;
    {
        std::lock_guard<std::mutex> lock(trackerMutex);
        prepared = false;
    }
    updateTrackerSocket();
}

//==============================================================================
void VelvaneAudioProcessor::setTrackerEnabled(bool shouldListen)
{
    trackerEnabled = shouldListen;
    updateTrackerSocket();
}

void VelvaneAudioProcessor::setTrackerPort(int port)
{
    if (port < 1 || port > 65535)
        return;
    trackerPort = port;
    updateTrackerSocket();
}

void VelvaneAudioProcessor::updateTrackerSocket()
{
    // An instance without the link (offline rendering) never listens to a tracker.
    std::lock_guard<std::mutex> lock(trackerMutex);
    if (prepared && trackerEnabled.load() && link.isEnabled())
        tracker.open(trackerPort.load());
    else
        tracker.close();
}

void VelvaneAudioProcessor::applyTrackerOrientation(const HeadOrientation::Angles& knobDegrees)
{
    // Non-finite degrees give non-finite values, which the parameters ignore.
    const std::pair<int, double> axes[] = { { yawIndex, knobDegrees.yaw }, { pitchIndex, knobDegrees.pitch }, { rollIndex, knobDegrees.roll } };
    for (const auto& [index, degrees] : axes)
    {
        const float value = HeadOrientation::toParameter(degrees);
        if (value != getParameter(index))
            setParameterNotifyingHost(index, value);
    }
}

//==============================================================================
void VelvaneAudioProcessor::setGlimraIpString(const juce::String& address)
{
    link.setRemoteAddress(address);
}

juce::String VelvaneAudioProcessor::getGlimraIpString() const
{
    return link.getRemoteAddress();
}

void VelvaneAudioProcessor::datagramReceived(const unsigned char* data, int size, const juce::String& senderAddress)
{
    linkActive = true;
    if (senderAddress != "127.0.0.1")
        setGlimraIpString(senderAddress);

    const auto command = LinkMessages::parse(data, (size_t) size);
    const auto setIfMoved = [this](int index, float value)
    {
        // A number the link could not read (beyond the float range) leaves the axis alone.
        if (std::isfinite(value) && std::abs(value - getParameter(index)) > 0.001f)
            setParameterNotifyingHost(index, value);
    };

    switch (command.kind)
    {
        case LinkMessages::Command::setValue:
            setIfMoved(command.index, command.value);
            break;
        case LinkMessages::Command::connect:
        case LinkMessages::Command::disconnect:
            linkActive = command.kind == LinkMessages::Command::connect;
            setParameterNotifyingHost(yawIndex, 0.5f);
            setParameterNotifyingHost(pitchIndex, 0.5f);
            setParameterNotifyingHost(rollIndex, 0.5f);
            break;
        case LinkMessages::Command::setDegrees:
            setIfMoved(yawIndex, command.yaw);
            setIfMoved(pitchIndex, command.pitch);
            setIfMoved(rollIndex, command.roll);
            break;
        case LinkMessages::Command::unreadable:
            // Unlinks, but the loop goes on: a stray datagram from any program on the
            // network must not end head tracking until the host prepares again.
            linkActive = false;
            break;
        case LinkMessages::Command::ignored:
            break;
    }
}

//==============================================================================
void VelvaneAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages)
{
    juce::ScopedNoDenormals noDenormals;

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

void VelvaneAudioProcessor::renderPiece(juce::AudioBuffer<float>& buffer, int start, int n, juce::MidiBuffer& midiMessages)
{
    const int hostInputs = std::min(getTotalNumInputChannels(), (int) maxInputChannels);
    const int chosen = idxInputConfig.load(std::memory_order_relaxed);
    if (isAutomaticInputConfig(chosen))
    {
        // Every connected channel is read to hear a higher order arrive. The order
        // followed is never below the signal's, so the channels above it are zero.
        inputConfigChanged.store(false, std::memory_order_relaxed);
        copyInputReplacingNonFinite(buffer, start, n, hostInputs);
        numInputChannelsUsed = std::min(channelsOfOrder(followSignalOrder(hostInputs, n) + 1), hostInputs);
    }
    else
    {
        if (inputConfigChanged.exchange(false, std::memory_order_relaxed))
            numInputChannelsUsed = channelsOfOrder(chosen + 1);
        if (numInputChannelsUsed > hostInputs)
            numInputChannelsUsed = hostInputs;
        copyInputReplacingNonFinite(buffer, start, n, numInputChannelsUsed);
        // Leaving the choice later starts from this order (see followSignalOrder).
        playingInputConfig.store(chosen, std::memory_order_relaxed);
        silentSamples.fill(expiredSilence);
    }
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
    applyGain(outputs, n);
    silenceIfNotFinite(outputs, n);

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
// not exactly zero) within the hold time, at least 1 and at most what the host
// connects. A change asks for the filters at once; when another thread is
// loading, the next blocks ask again.
int VelvaneAudioProcessor::followSignalOrder(int hostInputs, int n) noexcept
{
    const int hold = (int) (autoOrderHoldSeconds * sampleRateHz.load(std::memory_order_relaxed));
    int order = 1;
    for (int o = 2; o <= 3 && channelsOfOrder(o) <= hostInputs; ++o)
    {
        bool heard = false;
        for (int k = channelsOfOrder(o - 1); k < channelsOfOrder(o); ++k)
            heard = heard || inputPeakBits[(size_t) k] != 0;
        silentSamples[(size_t) o] = heard ? 0 : std::min(silentSamples[(size_t) o] + n, expiredSilence);
        if (silentSamples[(size_t) o] < hold)
            order = o;
    }

    const int config = order - 1;
    if (config != playingInputConfig.load(std::memory_order_relaxed))
    {
        playingInputConfig.store(config, std::memory_order_relaxed);
        selectionRetryPending = ! trySelectDecoderFilters();
        needsGuiRefresh.store(true, std::memory_order_release);
    }
    return config;
}

// One NaN or infinity in the input would spread through every partition of the
// convolution and stay in the bass filter: such samples become silence here,
// where the pipeline takes the host's buffer. The same pass finds each channel's
// peak for the input meters, which so show the cleaned signal.
void VelvaneAudioProcessor::copyInputReplacingNonFinite(const juce::AudioBuffer<float>& buffer, int start, int n, int used) noexcept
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

// The last line: finite input can still overflow (samples near the float limit
// through a gain of +10 dB). Such a block leaves as silence and the engine's and the
// bass filter's states start afresh, so the next blocks are sound again.
// The same pass finds the output meters' peaks.
bool VelvaneAudioProcessor::silenceIfNotFinite(float* const* outputs, int n) noexcept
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
    bassState[0] = bassState[1] = 0.0f;
    nonFiniteOutputBlocks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

int32_t VelvaneAudioProcessor::queryIEditController(const Steinberg::TUID iid, void** obj)
{
    return Vst3MidiMapping::queryInterface(iid, obj);
}

int32_t VelvaneAudioProcessor::queryIAudioProcessor(const Steinberg::TUID iid, void** obj)
{
    return Vst3MidiMapping::queryInterface(iid, obj);
}

void VelvaneAudioProcessor::applyMidiControllers(juce::MidiBuffer& midiMessages)
{
    for (const auto metadata : midiMessages)
    {
        if (metadata.numBytes < 3 || (metadata.data[0] & 0xf0) != 0xb0)
            continue;
        const int controller = metadata.data[1];
        for (int i = 0; i < numParameters; ++i)
            if (controllerMap[(size_t) i] == controller)
                setParameterNotifyingHost(i, (float) metadata.data[2] / 127.0f);
    }
    midiMessages.clear();
}

// The low-pass is y[n] = 0.99 y[n-1] + 0.01 x[n] at 48 kHz (corner 76.8 Hz). At
// other rates the pole keeps its time constant, so the corner and the whole curve
// stay where they are in Hz; the amount's smoothing likewise keeps its time. At
// 48 kHz the coefficients are those numbers exactly.
void VelvaneAudioProcessor::setBassCoefficients(int sampleRate) noexcept
{
    const double ratio = 48000.0 / std::max(sampleRate, 1);
    bassPole = std::pow(0.99, ratio);
    bassInput = 0.01 * ((1.0 - bassPole) / (1.0 - 0.99));
    bassSmoothing = std::pow(0.995, ratio);
    bassStep = 0.005 * ((1.0 - bassSmoothing) / (1.0 - 0.995));
}

void VelvaneAudioProcessor::applyBassBoost(float* const* channels, int n)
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

void VelvaneAudioProcessor::applyGain(float* const* channels, int n)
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

void VelvaneAudioProcessor::feedLissajous(const juce::AudioBuffer<float>& buffer, int start, int n)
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

void VelvaneAudioProcessor::performLinkWork()
{
    char text[CompanionLink::maxMessageLength];

    if (sendOrientation.load(std::memory_order_relaxed))
    {
        const int n = LinkMessages::writeOrientation(text, getParameter(yawIndex), getParameter(pitchIndex), getParameter(rollIndex));
        link.post(text, n);
        sendOrientation.store(false, std::memory_order_relaxed);
    }

    auto* playHead = getPlayHead();
    if (playHead == nullptr)
        return;
    const auto position = playHead->getPosition();
    if (! position.hasValue() || ! position->getTimeInSeconds().hasValue())
        return;
    positionInfo = *position;

    const int t = TextNumbers::truncateToInt(*positionInfo.getTimeInSeconds() * 1000.0);
    if (awaitingFirstPlay.load(std::memory_order_relaxed))
        startPositionMs = t;

    int state = 2;
    bool forced = false;
    if (positionInfo.getIsPlaying() && t >= 0)
    {
        state = 1;
        positionMs = t;
        awaitingFirstPlay.store(false, std::memory_order_relaxed);
    }
    else if (positionInfo.getIsPlaying())
    {
        positionMs = startPositionMs; // pre-roll
    }
    else
    {
        positionMs = t;
        forced = true;
    }

    if (state != lastSentTransportState || forced)
    {
        lastSentTransportState = state;
        const int n = state == 2
                          ? LinkMessages::writePosition(text, (long long) positionMs + glimraDeltaTms.load(std::memory_order_relaxed))
                          : LinkMessages::writePlay(text);
        link.post(text, n);
    }
}

void VelvaneAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    for (int ch = 2; ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());
}

//==============================================================================
juce::AudioProcessorEditor* VelvaneAudioProcessor::createEditor()
{
    return new VelvaneAudioProcessorEditor(*this);
}

bool VelvaneAudioProcessor::hasEditor() const
{
    return true;
}

void VelvaneAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    StateChunk::Values values;
    values.width = getParameter(widthIndex);
    values.roll = getParameter(rollIndex);
    values.pitch = getParameter(pitchIndex);
    values.yaw = getParameter(yawIndex);
    values.gain = getParameter(gainIndex);
    values.idxBassBoost = idxBassBoost.load();
    values.sofaPresetName = getSofaPresetName();
    values.idxHrirType = idxHrirType.load();
    values.idxInputConfig = idxInputConfig.load();
    values.idxGUI = idxGUI.load();
    values.idxDefaultFilterType = idxDefaultFilterType.load();
    values.glimraIpString = getGlimraIpString();
    values.glimraDeltaTms = glimraDeltaTms.load();
    values.trackerEnabled = isTrackerEnabled();
    values.trackerPort = getTrackerPort();
    values.trackerConvention = tracker.getConvention();
    values.trackerInvert = tracker.getInversionBits();
    StateChunk::write(values, destData);
}

void VelvaneAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    std::vector<StateChunk::Entry> entries;
    if (sizeInBytes <= 0 || ! StateChunk::read(data, (size_t) sizeInBytes, entries))
        return;

    // The tracker's settings are stored only when they differ from the defaults,
    // so a state without them means the defaults. Its port opens or closes once,
    // with all of them in place.
    const StateChunk::Values defaults;
    bool enableTracker = defaults.trackerEnabled;
    trackerPort = defaults.trackerPort;
    tracker.setConvention(defaults.trackerConvention);
    tracker.setInversionBits(defaults.trackerInvert);

    // The filters are chosen once, after every setting is in place: the same choice
    // as selecting after each of the three filter settings, without designing up to
    // three sets from a SOFA file on the way.
    bool selectFilters = false;
    for (const auto& entry : entries)
    {
        if (entry.name.equalsIgnoreCase("trackerEnabled"))
            enableTracker = TextNumbers::readInteger(entry.text.toRawUTF8()) != 0;
        else
            applyStateEntry(entry.name, entry.text, selectFilters);
    }
    setTrackerEnabled(enableTracker);
    if (selectFilters)
        selectDecoderFilters();

    needsGuiRefresh = true;

    // setParameter told nobody: without this the host's controls and the session
    // it saves keep the values from before the restore.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        notifyHostOfParameterValues();
    }
    else
    {
        juce::MessageManager::callAsync(
            [self = juce::WeakReference<VelvaneAudioProcessor>(this)]
            {
                if (auto* processor = self.get())
                    processor->notifyHostOfParameterValues();
            });
    }
}

void VelvaneAudioProcessor::notifyHostOfParameterValues()
{
    for (auto* parameter : parameterObjects)
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

void VelvaneAudioProcessor::applyStateEntry(const juce::String& key, const juce::String& text, bool& selectFilters)
{
    const auto utf8 = text.toRawUTF8();
    const auto decimal = [utf8] { return (float) TextNumbers::readDecimal(utf8); };
    const auto integer = [utf8] { return TextNumbers::readInteger(utf8); };

    if (key.equalsIgnoreCase("Width"))
        setParameter(widthIndex, decimal());
    else if (key.equalsIgnoreCase("RotX"))
        setParameter(rollIndex, decimal());
    else if (key.equalsIgnoreCase("RotY"))
        setParameter(pitchIndex, decimal());
    else if (key.equalsIgnoreCase("RotZ"))
        setParameter(yawIndex, decimal());
    else if (key.equalsIgnoreCase("Gain"))
        setParameter(gainIndex, decimal());
    else if (key.equalsIgnoreCase("idxBassBoost"))
        setBassBoost(integer());
    else if (key.equalsIgnoreCase("SofaPresetName"))
        loadSofa(text); // also stores the name
    else if (key.equalsIgnoreCase("idxHrirType"))
    {
        idxHrirType = integer();
        selectFilters = true;
        filterSetChanged = true;
    }
    else if (key.equalsIgnoreCase("idxInputConfig"))
    {
        idxInputConfig = integer();
        inputConfigChanged = true;
        selectFilters = true;
        needsGuiRefresh = true;
    }
    else if (key.equalsIgnoreCase("idxGUI"))
        idxGUI = TextNumbers::truncateToInt(decimal());
    else if (key.equalsIgnoreCase("idxDefaultFilterType"))
    {
        const int v = integer();
        idxDefaultFilterType = v >= 4 ? Stellhorn : v;
        selectFilters = true;
        filterSetChanged = true;
    }
    else if (key.equalsIgnoreCase("glimraIpString"))
        setGlimraIpString(text);
    else if (key.equalsIgnoreCase("glimraDeltaTms"))
        glimraDeltaTms = integer();
    else if (key.equalsIgnoreCase("trackerPort"))
    {
        const int port = integer();
        if (port >= 1 && port <= 65535)
            trackerPort = port;
    }
    else if (key.equalsIgnoreCase("trackerConvention"))
        tracker.setConvention(integer());
    else if (key.equalsIgnoreCase("trackerInvert"))
        tracker.setInversionBits(integer());
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VelvaneAudioProcessor();
}
