// The stored state: writing it and restoring from it.

#include "processor/SferavoxProcessor.h"

#include "common/TextNumbers.h"
#include "processor/StateChunk.h"

void SferavoxProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    StateChunk::Values values;
    values.width = getParameter(widthIndex);
    values.roll = getParameter(rollIndex);
    values.pitch = getParameter(pitchIndex);
    values.yaw = getParameter(yawIndex);
    values.gain = getParameter(gainIndex);
    values.idxBassBoost = bassBoost.load();
    values.sofaPresetName = getSofaPresetName();
    values.idxHrirType = hrirSource.load();
    values.idxInputConfig = inputOrder.load();
    values.idxGUI = editorView.load();
    values.idxDefaultFilterType = filterFamily.load();
    values.glimraIpString = getCompanionAddress();
    values.glimraDeltaTms = companionOffsetMs.load();
    values.trackerEnabled = isTrackerEnabled();
    values.trackerPort = getTrackerPort();
    values.trackerConvention = tracker.getConvention();
    values.trackerInvert = tracker.getInversionBits();
    values.customDesign = getCustomDesignChoice();
    values.idxDecoder = decoderMode.load() == (int) DecoderMode::parametric ? 1 : 0;
    values.idxHeadLocked = isHeadLockedChosen() && ! isAutomaticInputOrder(inputOrder.load()) ? 1 : 0;
    values.headphoneBypass = isHeadphoneCorrectionBypassed() ? 1 : 0;
    if (const auto correction = getHeadphoneCorrection(); correction.form != HeadphoneCorrection::Form::none)
        values.headphoneCorrection = juce::String::fromUTF8(HeadphoneCorrectionText::serialise(correction).c_str());
    StateChunk::write(values, destData);
}

void SferavoxProcessor::setStateInformation(const void* data, int sizeInBytes)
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
    // Likewise the custom design: a state without it asks for the default, unless it
    // names a SOFA set; such a state was saved when custom sets were always designed
    // the classic way.
    CustomDesign customDesign = customDesignFromChoice(defaults.customDesign);
    bool designStored = false, namesSofaSet = false;
    // The decoder is stored only when parametric: without it, or with any other
    // value in it, the state means linear.
    DecoderMode decoder = DecoderMode::linear;
    // Likewise the head-locked pair: only 1 chooses it, and only with an order.
    bool headLocked = false;
    // Likewise the headphone correction and its bypass: a state without them has none.
    bool headphoneBypass = false;
    const juce::String* headphoneText = nullptr;

    // The filters are chosen once, after every setting is in place: the same choice
    // as selecting after each of the three filter settings, without designing up to
    // three sets from a SOFA file on the way.
    bool selectFilters = false;
    for (const auto& entry : entries)
    {
        if (entry.name.equalsIgnoreCase("trackerEnabled"))
            enableTracker = TextNumbers::readInteger(entry.text.toRawUTF8()) != 0;
        else if (entry.name.equalsIgnoreCase("customDesign"))
        {
            customDesign = customDesignFromChoice(TextNumbers::readInteger(entry.text.toRawUTF8()));
            designStored = true;
        }
        else if (entry.name.equalsIgnoreCase("idxDecoder"))
            decoder = TextNumbers::readInteger(entry.text.toRawUTF8()) == 1 ? DecoderMode::parametric : DecoderMode::linear;
        else if (entry.name.equalsIgnoreCase("idxHeadLocked"))
            headLocked = TextNumbers::readInteger(entry.text.toRawUTF8()) == 1;
        else if (entry.name.equalsIgnoreCase("headphoneBypass"))
            headphoneBypass = TextNumbers::readInteger(entry.text.toRawUTF8()) == 1;
        else if (entry.name.equalsIgnoreCase("headphoneCorrection"))
            headphoneText = &entry.text;
        else
        {
            if (entry.name.equalsIgnoreCase("SofaPresetName"))
                namesSofaSet = entry.text.isNotEmpty();
            applyStateEntry(entry.name, entry.text, selectFilters);
        }
    }
    if (! designStored && namesSofaSet)
        customDesign = CustomDesign::classic;
    setTrackerEnabled(enableTracker);
    chooseDecoder(decoder);
    headLockedChosen = headLocked && ! isAutomaticInputOrder(inputOrder.load());
    if (customDesign != engine.getCustomDesign())
    {
        engine.setCustomDesign(customDesign);
        selectFilters = selectFilters || hrirSource.load() == (int) HrirSource::CustomSofa;
    }
    if (selectFilters)
        selectDecoderFilters();

    setHeadphoneCorrectionBypassed(headphoneBypass);
    restoreHeadphoneCorrection(headphoneText);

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
            [self = juce::WeakReference<SferavoxProcessor>(this)]
            {
                if (auto* processor = self.get())
                    processor->notifyHostOfParameterValues();
            });
    }
}

void SferavoxProcessor::notifyHostOfParameterValues()
{
    for (auto* parameter : parameterObjects)
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

void SferavoxProcessor::applyStateEntry(const juce::String& key, const juce::String& text, bool& selectFilters)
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
        hrirSource = integer();
        selectFilters = true;
        filterSetChanged = true;
    }
    else if (key.equalsIgnoreCase("idxInputConfig"))
    {
        inputOrder = integer();
        inputOrderChanged = true;
        selectFilters = true;
        needsGuiRefresh = true;
    }
    else if (key.equalsIgnoreCase("idxGUI"))
        editorView = TextNumbers::truncateToInt(decimal());
    else if (key.equalsIgnoreCase("idxDefaultFilterType"))
    {
        const int v = integer();
        filterFamily = v >= 4 ? Stellhorn : v;
        selectFilters = true;
        filterSetChanged = true;
    }
    else if (key.equalsIgnoreCase("glimraIpString"))
        setCompanionAddress(text);
    else if (key.equalsIgnoreCase("glimraDeltaTms"))
        companionOffsetMs = integer();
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

void SferavoxProcessor::restoreHeadphoneCorrection(const juce::String* text)
{
    if (text == nullptr)
    {
        clearHeadphoneCorrection();
        return;
    }
    // Strict: a text that does not read back whole restores no correction, and says why.
    HeadphoneCorrection correction;
    const auto error = HeadphoneCorrectionText::parse(text->toStdString(), correction);
    if (! error.empty())
    {
        clearHeadphoneCorrection();
        std::lock_guard<std::mutex> lock(headphoneMutex);
        headphoneFailure = "the saved headphone correction was damaged: " + juce::String::fromUTF8(error.c_str());
        return;
    }
    if (setHeadphoneCorrection(correction).isNotEmpty())
    {
        const auto reason = getHeadphoneCorrectionInfo().failureReason;
        clearHeadphoneCorrection();
        std::lock_guard<std::mutex> lock(headphoneMutex);
        headphoneFailure = reason;
    }
}
