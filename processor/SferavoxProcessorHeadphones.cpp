// The headphone correction from its file: reading, designing for the prepared
// rate and handing it to the headphone stage.

#include "processor/SferavoxProcessor.h"

#include "design/HeadphoneDesign.h"
#include "sofa/SofaHeadphones.h"

#include <cmath>

// A correction passes from a file or a caller through setHeadphoneCorrection to
// applyHeadphoneCorrection, which returns an empty string on success or the reason for a refusal.
// headphoneMutex guards the stored correction, its equalisation, rate and failure text, so a
// reader gets them as one matching set. The two functions marked as running under it must not lock
// it again, since a std::mutex is not recursive. The correction is kept beside its designed form
// so that a new rate can start from it.
juce::String SferavoxProcessor::loadHeadphoneCorrection(const juce::String& path)
{
    HeadphoneCorrection correction;
    const auto error = SofaHeadphones::importFile(path.toStdString(), correction);
    // The file is read before the lock is taken, so readers don't wait for it. A failed read
    // replaces only the failure text.
    if (! error.empty())
    {
        const auto reason = juce::String::fromUTF8(error.c_str());
        std::lock_guard<std::mutex> lock(headphoneMutex);
        headphoneFailure = reason;
        return reason;
    }
    return setHeadphoneCorrection(correction);
}

juce::String SferavoxProcessor::setHeadphoneCorrection(const HeadphoneCorrection& correction)
{
    std::lock_guard<std::mutex> lock(headphoneMutex);
    const auto reason = applyHeadphoneCorrection(correction, sampleRateHz.load());
    // An empty reason clears an older failure. After a refusal the earlier correction stays, with
    // the new reason beside it.
    headphoneFailure = reason;
    return reason;
}

// Under headphoneMutex. Nothing changes unless the correction designs and the
// stage takes it.
juce::String SferavoxProcessor::applyHeadphoneCorrection(const HeadphoneCorrection& correction, int rate)
{
    if (correction.form == HeadphoneCorrection::Form::none)
        return "the correction holds no filters";
    if (const auto invalid = HeadphoneCorrectionText::validate(correction); ! invalid.empty())
        return juce::String::fromUTF8(invalid.c_str());

    auto designed = HeadphoneDesign::design(correction, (double) rate);
    if (! designed.error.empty())
        return juce::String::fromUTF8(designed.error.c_str());
    // The last step that can refuse, so the members below change only once the stage has taken the
    // design.
    if (! headphoneFilter.load(designed.equalisation))
        return "the designed correction cannot be played";

    headphoneCorrection = correction;
    headphoneEqualisation = std::move(designed.equalisation);
    headphoneRate = rate;
    headphoneFiltersLeftOut = (int) designed.filtersLeftOut.size();
    needsGuiRefresh = true;
    return {};
}

// Under headphoneMutex: the stored correction for a new rate. A correction that
// does not design at this rate stops playing but is kept, with the reason.
void SferavoxProcessor::redesignHeadphoneCorrection(int rate)
{
    if (headphoneCorrection.form == HeadphoneCorrection::Form::none || headphoneRate == rate)
        return;
    // A copy, because applyHeadphoneCorrection assigns to headphoneCorrection while reading its
    // argument.
    const auto kept = headphoneCorrection;
    headphoneFailure = applyHeadphoneCorrection(kept, rate);
    if (headphoneFailure.isNotEmpty())
    {
        headphoneFilter.clear();
        headphoneEqualisation = {};
        // Noting the failed rate makes the check above skip another attempt at it; a different
        // rate tries the kept correction again.
        headphoneRate = rate;
    }
}

void SferavoxProcessor::clearHeadphoneCorrection()
{
    std::lock_guard<std::mutex> lock(headphoneMutex);
    headphoneFilter.clear();
    headphoneCorrection = {};
    headphoneEqualisation = {};
    headphoneRate = 0;
    headphoneFiltersLeftOut = 0;
    headphoneFailure = {};
    needsGuiRefresh = true;
}

HeadphoneCorrection SferavoxProcessor::getHeadphoneCorrection() const
{
    std::lock_guard<std::mutex> lock(headphoneMutex);
    return headphoneCorrection;
}

HeadphoneCorrectionInfo SferavoxProcessor::getHeadphoneCorrectionInfo() const
{
    HeadphoneCorrectionInfo info;
    std::lock_guard<std::mutex> lock(headphoneMutex);
    // True for a stored correction even when its redesign failed and the stage was cleared.
    info.loaded = headphoneCorrection.form != HeadphoneCorrection::Form::none;
    info.name = juce::String::fromUTF8(headphoneCorrection.name.c_str());
    info.bypassed = headphoneFilter.isBypassed();
    const float gain = headphoneEqualisation.outputGain;
    // A gain of 0.5 reads as about 6.02 dB of reduction; gains of 1 or more, or not above zero,
    // give 0, which also keeps log10 off zero.
    info.levelReductionDb = info.loaded && gain > 0.0f && gain < 1.0f ? -20.0 * std::log10((double) gain) : 0.0;
    info.failureReason = headphoneFailure;
    info.filtersLeftOut = headphoneFiltersLeftOut;
    info.equalisation = headphoneEqualisation;
    return info;
}
