// Construction, the channel layouts, prepare and release, and what the formats
// ask of the instance itself, the snapshot and the diagnostics. The other member
// functions live by concern in SferavoxProcessorAudio, SferavoxProcessorFilters,
// SferavoxProcessorLink, SferavoxProcessorParameters and SferavoxProcessorState
// (.cpp).

#include "processor/SferavoxProcessor.h"

#include "processor/Vst3MidiMapping.h"

#include <algorithm>

static_assert(SferavoxProcessor::maxInputChannels == ProcessorSnapshot::maxInputChannels);

namespace
{
// A full order's field as ambisonics (the framework names them up to fifth order)
// or as the same number of discrete channels; and, at the sizes above third order,
// any set: a VST3 host has no ambisonic arrangement above third order and names the
// channels of such a track after speakers, and no speaker layout has those sizes.
bool isAmbisonicSet(const juce::AudioChannelSet& set, int channels)
{
    if (set.size() != channels || ! SferavoxProcessor::isFieldLayout(channels))
        return false;
    constexpr int namedByVst3 = Ambisonics::channelsForOrder(3); // VST3's ambisonic arrangements end at third order
    if (channels > namedByVst3)
        return true;
    const int order = Ambisonics::orderOfChannel(channels - 1);
    return set == juce::AudioChannelSet::ambisonic(order) || set == juce::AudioChannelSet::discreteChannels(channels);
}

bool isStereoSet(const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::stereo() || set == juce::AudioChannelSet::discreteChannels(2);
}

// A field with the head-locked pair last. Any set of 6, 11, 18, 27, 38, 51 or 66
// channels: a host may name a one-track layout of that size after speakers (a VST3
// arrangement of 6 channels arrives as 5.1), and no ambisonic set has those sizes.
bool isHeadLockedSet(const juce::AudioChannelSet& set)
{
    return SferavoxProcessor::isHeadLockedLayout(set.size());
}

// How many channels of the field a layout of `mainInputs` holds, and so how many
// the input buffers and the engine need; at least the third order's, so that an
// instance on a narrow layout keeps the memory it always had.
int fieldCapacityFor(int mainInputs)
{
    return std::clamp(SferavoxProcessor::fieldChannelsOf(mainInputs), (int) BinauralEngine::defaultChannelCapacity,
                      Ambisonics::maxChannels);
}
} // namespace

juce::AudioProcessor::BusesProperties SferavoxProcessor::busesFor(WrapperType format)
{
    if (format == wrapperType_Standalone)
        return BusesProperties()
            .withInput("Ambisonics", juce::AudioChannelSet::discreteChannels(Ambisonics::maxChannels + 2), true)
            .withOutput("Output", juce::AudioChannelSet::stereo(), true);

    if (format == wrapperType_LV2)
        return BusesProperties()
            .withInput("Ambisonics", juce::AudioChannelSet::discreteChannels(Ambisonics::maxChannels), true)
            .withOutput("Output", juce::AudioChannelSet::stereo(), true);

    auto buses = BusesProperties()
                     .withInput("Ambisonics", juce::AudioChannelSet::ambisonic(3), true)
                     .withOutput("Output", juce::AudioChannelSet::stereo(), true);
    // The renderer and the processor's tests (an unknown format) set layouts of one
    // input bus.
    if (format == wrapperType_VST3)
        buses = buses.withInput("Head-locked", juce::AudioChannelSet::stereo(), false);
    return buses;
}

//==============================================================================
SferavoxProcessor::SferavoxProcessor(int linkLocalPort, int linkRemotePort, WrapperType busesOf)
    : juce::AudioProcessor(busesFor(busesOf)), link(linkLocalPort, linkRemotePort)
{

    // Parameter objects in index order; hosts see them as the five parameters.
    for (int i = 0; i < numParameters; ++i)
    {
        auto parameter = std::make_unique<SferavoxParameter>(*this, i);
        parameterObjects[(size_t) i] = parameter.get();
        addParameter(parameter.release());
    }

    setLatencySamples(latencySamples);

    // The engine learns each default through setParameter, in this order.
    for (const int index : { widthIndex, rollIndex, pitchIndex, yawIndex, gainIndex })
        setParameterNotifyingHost(index, getParameterDefaultFor(index));

    gainTarget = 1.0f;
    gainCurrent = 1.0f;
    needsGuiRefresh = true;

    inputBuffers.setSize(fieldCapacityFor(getChannelCountOfBus(true, 0)), maxBlockSize);
    inputBuffers.clear();
    pairBuffers.setSize(2, maxBlockSize);
    pairBuffers.clear();
    pairDelay.setSize(2, latencySamples);
    pairDelay.clear();

    // Made here so that a restore on another thread never creates it while the
    // message thread reads it.
    juce::WeakReference<SferavoxProcessor> ownReference(this);
}

SferavoxProcessor::~SferavoxProcessor()
{
    // No datagram may reach this object once its destruction has begun, and no
    // pending notification of a restore.
    masterReference.clear();
    headPathRecorder.stop();
    link.close();
    tracker.close();
    freeLoudnessMeters();
}

//==============================================================================
bool SferavoxProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() < 1 || layouts.inputBuses.size() > 2 || layouts.outputBuses.size() != 1)
        return false;

    const auto& in = layouts.inputBuses.getReference(0);
    const auto& out = layouts.outputBuses.getReference(0);
    const int inputs = in.size();

    if (! isAmbisonicSet(in, inputs) && ! isHeadLockedSet(in))
        return false;
    // The "Head-locked" bus: off, or a stereo pair.
    if (layouts.inputBuses.size() == 2)
    {
        const auto& pair = layouts.inputBuses.getReference(1);
        if (! pair.isDisabled() && ! isStereoSet(pair))
            return false;
    }
    // An output as wide as the input, for hosts that want as many outputs as
    // inputs; only the first two carry the ears.
    return isStereoSet(out) || isAmbisonicSet(out, inputs) || (isHeadLockedSet(in) && out.size() == inputs);
}

int SferavoxProcessor::pairChannelFor(int mainInputs, int order, bool headLocked) noexcept
{
    if (isAutomaticInputOrder(order))
        return isHeadLockedLayout(mainInputs) ? mainInputs - 2 : -1;
    if (! headLocked)
        return -1;
    if (isHeadLockedLayout(mainInputs))
        return mainInputs - 2;
    const int after = Ambisonics::channelsForOrder(order + 1);
    return after + 2 <= mainInputs ? after : -1;
}

int SferavoxProcessor::getMainInputChannels() const
{
    return getChannelCountOfBus(true, 0);
}

int SferavoxProcessor::getPairChannelInUse() const
{
    return pairChannelFor(getMainInputChannels(), inputOrder.load(std::memory_order_relaxed), isHeadLockedChosen());
}

bool SferavoxProcessor::isHeadLockedBusEnabled() const
{
    const auto* bus = getBus(true, 1);
    return bus != nullptr && bus->isEnabled();
}

int SferavoxProcessor::inputOrderForChannelCount(int inputs)
{
    inputs = fieldChannelsOf(inputs);
    return isFieldLayout(inputs) ? Ambisonics::orderOfChannel(inputs - 1) - 1 : 0;
}

ProcessorSnapshot SferavoxProcessor::getSnapshot() const
{
    ProcessorSnapshot view;
    constexpr auto relaxed = std::memory_order_relaxed;
    view.bassBoost = bassBoost.load(relaxed);
    view.filterFamily = filterFamily.load(relaxed);
    view.hrirSource = hrirSource.load(relaxed);
    view.inputOrder = inputOrder.load(relaxed);
    view.headLocked = headLockedChosen.load(relaxed);
    view.editorView = editorView.load(relaxed);
    view.companionOffsetMs = companionOffsetMs.load(relaxed);
    view.customDesign = getCustomDesignChoice();
    view.decoderMode = (DecoderMode) decoderMode.load(relaxed);
    view.inputOrderInUse = getInputOrderInUse();
    view.sampleRateHz = sampleRateHz.load(relaxed);
    view.rateSupported = rateSupported.load(relaxed);
    view.designingFilters = designingFilters.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> lock(sofaTextMutex);
        view.sofaLoaded = sofaLoaded.load(relaxed);
        view.sofaPresetName = sofaPresetName;
        view.sofaLoadInfo = sofaLoadInfo;
    }
    for (size_t k = 0; k < inputMeters.size(); ++k)
        view.inputMeters[k] = inputMeters[k].load(relaxed);
    for (size_t e = 0; e < outputMeters.size(); ++e)
        view.outputMeters[e] = outputMeters[e].load(relaxed);
    for (size_t j = 0; j < (size_t) lissajousSize; ++j)
    {
        view.lissajousX[j] = lissajousX[j].load(relaxed);
        view.lissajousY[j] = lissajousY[j].load(relaxed);
    }
    view.lissajousPeak = lissajousPeak.load(relaxed);
    view.lissajousCount = lissajousCount.load(relaxed);
    view.momentaryLufs = momentaryLufs.load(relaxed);
    view.shortTermLufs = shortTermLufs.load(relaxed);
    view.integratedLufs = integratedLufs.load(relaxed);
    view.maxTruePeakDbtp = maxTruePeakDbtp.load(relaxed);
    return view;
}

ProcessorDiagnostics SferavoxProcessor::getDiagnostics() const noexcept
{
    ProcessorDiagnostics d;
    constexpr auto relaxed = std::memory_order_relaxed;
    d.nonFiniteInputSamples = nonFiniteInputSamples.load(relaxed);
    d.nonFiniteOutputBlocks = nonFiniteOutputBlocks.load(relaxed);
    d.gainTarget = gainTarget.load(relaxed);
    d.gainCurrent = gainCurrent;
    d.bassTarget = bassTarget.load(relaxed);
    d.bassCurrent = bassCurrent;
    d.numInputChannelsUsed = numInputChannelsUsed;
    d.linkActive = linkActive.load(relaxed);
    d.backgroundSelections = designWorker.getCompletedJobs();
    d.parametricPlaying = engine.isParametricPlaying();
    return d;
}

int SferavoxProcessor::getInputOrderInUse() const noexcept
{
    const int chosen = inputOrder.load(std::memory_order_relaxed);
    return isAutomaticInputOrder(chosen) ? playingInputOrder.load(std::memory_order_relaxed) : chosen;
}

void SferavoxProcessor::prepareToPlay(double sampleRate, int)
{
    sampleRateHz = (int) sampleRate;
    setLatencySamples(latencySamples);
    // The audio thread is stopped while the host prepares: the buffers and the
    // engine's channels follow the layout here, and only here.
    const int capacity = fieldCapacityFor(getMainInputChannels());
    if (inputBuffers.getNumChannels() != capacity)
        inputBuffers.setSize(capacity, maxBlockSize);
    inputBuffers.clear();
    // On failure the engine keeps the capacity it had and clamps to it. A change
    // of capacity starts the engine's signal afresh, rotation included; so does
    // every prepare, so that the first block after it sounds the same whatever
    // the layout (a fresh rotation would otherwise glide in from silence).
    engine.setChannelCapacity(capacity);
    engine.resetSignalState();
    {
        // The tables of orders 4..7 are made (and shared by every instance) only
        // when the layout can carry such an order.
        std::lock_guard<std::mutex> tables(rateTablesMutex);
        rateTables.prepare(sampleRateHz.load(), Ambisonics::highestOrderWithin(capacity));
    }
    rateSupported = RateAdaptedTables::isSupportedRate(sampleRateHz.load());
    setBassCoefficients(sampleRateHz.load());
    engine.setDecoderMode((DecoderMode) decoderMode.load());
    // An automatic order starts at the lowest and rises with the first block
    // that carries a higher order's signal.
    playingInputOrder = 0;
    restartAutomaticOrder = true;
    inputOrderChanged = true;
    clearHeadLockedDelay();
    headphoneFilter.resetSignalState(); // the audio thread is stopped while the host prepares
    {
        std::lock_guard<std::mutex> lock(headphoneMutex);
        redesignHeadphoneCorrection(sampleRateHz.load());
    }
    selectDecoderFilters();
    filterSetChanged = true;
    needsGuiRefresh = true;
    // The measurement starts afresh at the prepared rate.
    startLoudnessMeasurement(sampleRate);

    link.open(*this);
    // The player as this instance last heard it stays linked across a release;
    // what another instance on the port heard since is newer.
    if (const auto peer = link.getKnownPeer(); peer.known)
    {
        linkActive = peer.linked;
        if (peer.address.isNotEmpty())
            setCompanionAddress(peer.address);
    }
    awaitingFirstPlay = true;
    {
        std::lock_guard<std::mutex> lock(trackerMutex);
        prepared = true;
    }
    updateTrackerSocket();
}

void SferavoxProcessor::reset()
{
    // Hosts call this when playback stops (and it may come on the audio thread):
    // the next programme's order is its own.
    restartAutomaticOrder.store(true, std::memory_order_relaxed);
}

void SferavoxProcessor::releaseResources()
{
    link.close(); // another prepared instance takes over the transport reports
    {
        std::lock_guard<std::mutex> lock(trackerMutex);
        prepared = false;
    }
    updateTrackerSocket();
}

//==============================================================================
int32_t SferavoxProcessor::queryIEditController(const Steinberg::TUID iid, void** obj)
{
    return Vst3MidiMapping::queryInterface(iid, obj);
}

int32_t SferavoxProcessor::queryIAudioProcessor(const Steinberg::TUID iid, void** obj)
{
    return Vst3MidiMapping::queryInterface(iid, obj);
}
