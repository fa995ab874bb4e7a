// Choosing and loading the decoder filters, SOFA import, the window's choices
// that lead to a new selection, and the choice of decoder.

#include "processor/SferavoxProcessor.h"

#include "design/FilterDesign.h"
#include "design/HrirFilterSource.h"
#include "engine/BuiltInFilters.h"
#include "processor/EngineCalls.h"
#include "sofa/SofaReader.h"

#include <algorithm>

RateAdaptedTables::Table SferavoxProcessor::chooseBuiltInTable(int inputConfig) const
{
    const int slot = BuiltInFilters::slotFor(filterFamily.load(), inputConfig);
    if (slot < 0)
        return {}; // keep whatever is staged
    if (rateTables.isResampled())
        return rateTables.get(slot);
    // A high order's table until its band is decoded (prepareToPlay) is the Stellhorn third-order one; lookup says which.
    const auto table = BuiltInFilters::lookup(BuiltInFilters::bandForRate(sampleRateHz.load()), slot);
    return { table.taps, DecoderFilters::tableLength, table.channels };
}

HrirSource SferavoxProcessor::chooseSource() const
{
    return hrirSource.load() == (int) HrirSource::CustomSofa && sofaLoaded.load() ? HrirSource::CustomSofa : HrirSource::BuiltIn;
}

void SferavoxProcessor::selectDecoderFilters()
{
    // The audio thread may move an automatic order while a load runs here; a load
    // made for the order read before that is followed by one for the new order, so
    // the last load matches what plays. (It moves at most a few times a second.)
    int config = getInputOrderInUse();
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        selectDecoderFiltersFor(config);
        const int now = getInputOrderInUse();
        if (now == config)
            return;
        config = now;
    }
}

void SferavoxProcessor::selectDecoderFiltersFor(int inputConfig)
{
    const int rate = sampleRateHz.load();
    std::lock_guard<std::mutex> tables(rateTablesMutex);
    if (hrirSource.load() != (int) HrirSource::CustomSofa)
    {
        const auto table = chooseBuiltInTable(inputConfig);
        EngineCalls::loadDecoderFilters(engine, table.channels, 0, HrirSource::BuiltIn, rate, table.taps, table.length);
        return;
    }

    // Under the load lock the set designed from is the one the texts describe, so
    // a refusal below cannot land on a file loaded meanwhile.
    std::lock_guard<std::mutex> loading(sofaLoadMutex);
    const HrirSource source = chooseSource();
    const auto table = chooseBuiltInTable(inputConfig);
    designingFilters = source == HrirSource::CustomSofa;
    const int loaded = EngineCalls::loadDecoderFilters(engine, table.channels, 0, source, rate, table.taps, table.length);
    designingFilters = false;
    const bool refused = loaded == BinauralEngine::designsToSilence || loaded == BinauralEngine::implausibleResponse;
    if (! refused || source != HrirSource::CustomSofa)
        return;

    engine.setCustomFilterSource(nullptr);
    {
        std::lock_guard<std::mutex> lock(sofaTextMutex);
        sofaLoadInfo.loaded = false;
        sofaLoadInfo.failureReason = loaded == BinauralEngine::designsToSilence ? "designs to silence" : "implausible response";
        sofaLoaded = false;
    }
    EngineCalls::loadDecoderFilters(engine, table.channels, 0, HrirSource::BuiltIn, rate, table.taps, table.length);
}

bool SferavoxProcessor::trySelectDecoderFilters()
{
    // No lock: the tables change only in prepareToPlay, never while blocks run.
    const auto table = chooseBuiltInTable(getInputOrderInUse());
    const int result =
        EngineCalls::tryLoadDecoderFilters(engine, table.channels, 0, chooseSource(), sampleRateHz.load(), table.taps, table.length);
    if (result == BinauralEngine::designOffThread)
        designWorker.request();
    return result != BinauralEngine::loaderBusy;
}

//==============================================================================
int SferavoxProcessor::loadSofa(const juce::String& path)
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
    info.supportedOrder = result == 0 ? findMagLsSupportedOrder(*set, Ambisonics::maxOrder) : 0;
    info.roomResponses = result == 0 && holdsRoomResponses(*set);

    if (ticket != sofaRequests.load())
        return -1;

    engine.setCustomFilterSource(std::make_unique<HrirFilterSource>(std::move(set)));
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    sofaPresetName = path;
    sofaLoadInfo = info;
    sofaLoaded = result == 0;
    return result;
}

juce::String SferavoxProcessor::getSofaPresetName() const
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    return sofaPresetName;
}

void SferavoxProcessor::setSofaPresetName(const juce::String& name)
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    sofaPresetName = name;
}

SofaLoadInfo SferavoxProcessor::getSofaLoadInfo() const
{
    std::lock_guard<std::mutex> lock(sofaTextMutex);
    return sofaLoadInfo;
}

//==============================================================================
void SferavoxProcessor::chooseInputFormat(int order, bool headLocked)
{
    headLockedChosen = headLocked && ! isAutomaticInputOrder(order);
    inputOrder = order;
    inputOrderChanged = true;
    requestDecoderFilters();
    needsGuiRefresh = true;
}

void SferavoxProcessor::chooseFilterFamily(int family)
{
    filterFamily = family;
    hrirSource = (int) HrirSource::BuiltIn;
    requestDecoderFilters();
    filterSetChanged = true;
}

void SferavoxProcessor::chooseLoadedSofa()
{
    hrirSource = (int) (sofaLoaded ? HrirSource::CustomSofa : HrirSource::BuiltIn);
    requestDecoderFilters();
    filterSetChanged = true;
}

void SferavoxProcessor::chooseCustomDesign(int choice)
{
    const auto method = customDesignFromChoice(choice);
    if (method == engine.getCustomDesign())
        return;
    engine.setCustomDesign(method);
    if (hrirSource.load() == (int) HrirSource::CustomSofa)
    {
        requestDecoderFilters();
        filterSetChanged = true;
    }
    needsGuiRefresh = true;
}

void SferavoxProcessor::chooseDecoder(DecoderMode mode)
{
    // An enum made from a stored or passed-on number may hold anything.
    const auto chosen = mode == DecoderMode::parametric ? DecoderMode::parametric : DecoderMode::linear;
    decoderMode = (int) chosen;
    engine.setDecoderMode(chosen);
    needsGuiRefresh = true;
}

void SferavoxProcessor::loadSofaAndChooseSource(const juce::String& path, HrirSource source)
{
    loadSofa(path);
    hrirSource = (int) source;
    selectDecoderFilters();
    filterSetChanged = true;
}

void SferavoxProcessor::clearCustomSofa()
{
    loadSofaAndChooseSource({}, HrirSource::BuiltIn);
}
