// Construction, the channel layouts, prepare and release, and what the formats
// ask of the instance itself, the snapshot and the diagnostics. The other member
// functions live by concern in SferavoxProcessorAudio, SferavoxProcessorFilters,
// SferavoxProcessorLink, SferavoxProcessorParameters and SferavoxProcessorState
// (.cpp).

#include "processor/SferavoxProcessor.h"

#include "processor/Vst3MidiMapping.h"

static_assert(SferavoxProcessor::maxInputChannels == ProcessorSnapshot::maxInputChannels);

namespace
{
// 4, 9 or 16 channels as ambisonics of order 1..3, or as the same number of
// discrete channels.
bool isAmbisonicSet(const juce::AudioChannelSet& set, int channels)
{
    if (set.size() != channels)
        return false;
    const int order = channels == 4 ? 1 : channels == 9 ? 2 : channels == 16 ? 3 : 0;
    return order > 0 && (set == juce::AudioChannelSet::ambisonic(order) || set == juce::AudioChannelSet::discreteChannels(channels));
}

bool isStereoSet(const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::stereo() || set == juce::AudioChannelSet::discreteChannels(2);
}
} // namespace

//==============================================================================
SferavoxProcessor::SferavoxProcessor(int linkLocalPort, int linkRemotePort)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Ambisonics", juce::AudioChannelSet::ambisonic(3), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      link(linkLocalPort, linkRemotePort)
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

    inputBuffers.setSize(maxInputChannels, maxBlockSize);
    inputBuffers.clear();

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
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;

    const auto& in = layouts.inputBuses.getReference(0);
    const auto& out = layouts.outputBuses.getReference(0);
    const int inputs = in.size();

    if (! isAmbisonicSet(in, inputs))
        return false;
    return isStereoSet(out) || isAmbisonicSet(out, inputs);
}

int SferavoxProcessor::inputOrderForChannelCount(int inputs)
{
    return inputs == 9 ? 1 : inputs == 16 ? 2 : 0;
}

ProcessorSnapshot SferavoxProcessor::getSnapshot() const
{
    ProcessorSnapshot view;
    constexpr auto relaxed = std::memory_order_relaxed;
    view.bassBoost = bassBoost.load(relaxed);
    view.filterFamily = filterFamily.load(relaxed);
    view.hrirSource = hrirSource.load(relaxed);
    view.inputOrder = inputOrder.load(relaxed);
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
    {
        std::lock_guard<std::mutex> tables(rateTablesMutex);
        rateTables.prepare(sampleRateHz.load());
    }
    rateSupported = RateAdaptedTables::isSupportedRate(sampleRateHz.load());
    setBassCoefficients(sampleRateHz.load());
    engine.setDecoderMode((DecoderMode) decoderMode.load());
    // An automatic order starts at the lowest and rises with the first block
    // that carries a higher order's signal.
    playingInputOrder = 0;
    restartAutomaticOrder = true;
    inputOrderChanged = true;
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
